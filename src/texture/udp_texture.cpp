/*
 * Cuts one panel frame's payload into numbered UDP datagrams and sends them to every client
 * target. chunk_frame slices the payload into views of at most UDP_CHUNK_MAX_PAYLOAD bytes, each
 * paired with a header from encode_chunk_header. send_frame_udp takes the shared socket, draws the
 * next sequence number from state, turns the chunks into datagrams and hands them to the socket
 * with the parsed endpoints. The bodies point into the caller's payload, so it must stay alive
 * until send_batch returns.
 */
#include "texture/udp_texture.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/udp_socket.hpp"

namespace korvane {

UdpChunkHeader encode_chunk_header(std::uint16_t sequence, std::uint8_t index, std::uint8_t total,
                                   std::uint8_t window_id) {
    UdpChunkHeader header{};
    // Big-endian: sequence 0x1234 puts 0x12 in the first byte and 0x34 in the second.
    header[UDP_CHUNK_SEQ_OFFSET] = static_cast<std::uint8_t>(sequence >> 8);
    header[UDP_CHUNK_SEQ_OFFSET + 1] = static_cast<std::uint8_t>(sequence & 0xFF);
    header[UDP_CHUNK_INDEX_OFFSET] = index;
    header[UDP_CHUNK_TOTAL_OFFSET] = total;
    header[UDP_CHUNK_WINDOW_OFFSET] = window_id;
    header[UDP_CHUNK_FLAGS_OFFSET] = 0;
    return header;
}

std::vector<UdpChunk> chunk_frame(std::span<const std::uint8_t> payload, std::uint8_t window_id,
                                  std::uint32_t sequence) {
    // Only the low 16 bits fit the header, so sequence 65537 goes out as 1.
    const auto seq = static_cast<std::uint16_t>(sequence & 0xFFFF);
    if (payload.empty()) {
        // A heartbeat still goes out as one header-only datagram, with total 0 telling it apart
        // from image chunks.
        return {UdpChunk{encode_chunk_header(seq, 0, 0, window_id), {}}};
    }
    // Bytes past 255 chunks are dropped so that the index and the total each fit in one byte.
    const std::size_t length = std::min(payload.size(), UDP_MAX_CHUNKS * UDP_CHUNK_MAX_PAYLOAD);
    // Ceiling division: with 1394-byte slices, a 3000-byte payload gives (3000 + 1393) / 1394 = 3
    // chunks, the last one holding 212 bytes.
    const std::size_t total = (length + UDP_CHUNK_MAX_PAYLOAD - 1) / UDP_CHUNK_MAX_PAYLOAD;
    std::vector<UdpChunk> chunks;
    chunks.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t begin = i * UDP_CHUNK_MAX_PAYLOAD;
        const std::size_t end = std::min(begin + UDP_CHUNK_MAX_PAYLOAD, length);
        chunks.push_back(UdpChunk{encode_chunk_header(seq, static_cast<std::uint8_t>(i),
                                                      static_cast<std::uint8_t>(total), window_id),
                                  payload.subspan(begin, end - begin)});
    }
    return chunks;
}

std::size_t send_frame_udp(State& state, std::span<const std::uint8_t> payload,
                           std::uint8_t window_id, const std::vector<UdpTextureTarget>& targets) {
    // Holding the shared_ptr keeps the socket alive for this whole send.
    const std::shared_ptr<UdpSocket> socket = state.UDP_TEXTURE_SOCKET.copy();
    if (!socket || targets.empty()) {
        return 0;
    }
    // fetch_add wraps at 65536 by itself: the counter is 16 bits wide.
    const std::uint16_t sequence =
        static_cast<std::uint16_t>(state._udp_frame_seq.fetch_add(1) + 1);
    const std::vector<UdpChunk> chunks = chunk_frame(payload, window_id, sequence);
    std::vector<UdpDatagram> datagrams;
    datagrams.reserve(chunks.size());
    for (const UdpChunk& chunk : chunks) {
        // Each datagram views a header stored in chunks and a body inside payload, so both must
        // outlive send_batch.
        datagrams.push_back({std::as_bytes(std::span(chunk.header)), std::as_bytes(chunk.body)});
    }
    std::vector<boost::asio::ip::udp::endpoint> endpoints;
    endpoints.reserve(targets.size());
    for (const UdpTextureTarget& target : targets) {
        boost::system::error_code ec;
        // A target whose ip does not parse as IPv4 is skipped, and the other targets still get the
        // frame.
        const auto address = boost::asio::ip::make_address_v4(target.ip, ec);
        if (!ec) {  // else not an IPv4 peer: the sending socket cannot reach it
            endpoints.emplace_back(address, target.port);
        }
    }
    const std::size_t sent = socket->send_batch(datagrams, endpoints);
    return sent;
}

}  // namespace korvane
