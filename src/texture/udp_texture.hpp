// Bridge reader thread (send_frame_udp); any thread (chunk_frame and the header encoder are
// pure). A datagram that cannot be sent is skipped and the rest still go out; nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/constants.hpp"
#include "core/state.hpp"

namespace korvane {

// A frame longer than this many chunks is cut: the chunk counter is one byte.
inline constexpr std::size_t UDP_MAX_CHUNKS = 255;

// Offsets of the chunk header, network byte order.
inline constexpr std::size_t UDP_CHUNK_SEQ_OFFSET = 0;     // 2 bytes, big-endian
inline constexpr std::size_t UDP_CHUNK_INDEX_OFFSET = 2;   // 1 byte, 0-based
inline constexpr std::size_t UDP_CHUNK_TOTAL_OFFSET = 3;   // 1 byte, 0 for a heartbeat
inline constexpr std::size_t UDP_CHUNK_WINDOW_OFFSET = 4;  // 1 byte
inline constexpr std::size_t UDP_CHUNK_FLAGS_OFFSET = 5;   // 1 byte, always 0

using UdpChunkHeader = std::array<std::uint8_t, UDP_CHUNK_HEADER_SIZE>;

// One datagram: its own header and a slice of the frame's payload (not a copy), so the
// payload must outlive the chunk.
struct UdpChunk {
    UdpChunkHeader header{};
    std::span<const std::uint8_t> body;
};

UdpChunkHeader encode_chunk_header(std::uint16_t sequence, std::uint8_t index, std::uint8_t total,
                                   std::uint8_t window_id);

// The datagrams of one frame in order: 1394-byte slices, the last one shorter; at most 255
// (a longer payload is cut); an empty payload gives the one 6-byte heartbeat with total 0.
// The sequence is taken modulo 65536.
std::vector<UdpChunk> chunk_frame(std::span<const std::uint8_t> payload, std::uint8_t window_id,
                                  std::uint32_t sequence);

// Advances the sequence shared by every window and client and sends the frame's datagrams to
// each target in turn (all of a frame to the first target, then to the next). Returns the
// number of datagrams the system accepted; 0 without a sending socket or targets.
std::size_t send_frame_udp(State& state, std::span<const std::uint8_t> payload,
                           std::uint8_t window_id, const std::vector<UdpTextureTarget>& targets);

}  // namespace korvane
