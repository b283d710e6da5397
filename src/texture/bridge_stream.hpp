// Bridge reader thread (the encoders also in the simulated plug-in). The bridge plug-in's TCP
// stream: packet header encode/decode, header objects, command lines, and the item reader that
// splits the byte stream into header lines, reply lines and image packets. Reader failures throw
// BridgeStreamError (the connection ends); pure functions return an empty optional or throw
// nlohmann's errors where noted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_util.hpp"
#include "texture/frame_buffer_pool.hpp"
#include "texture/texture_frame.hpp"

namespace korvane::bridge {

// --- image packet header (little-endian) ---------------------------------------------------
inline constexpr std::uint8_t PACKET_MARKER = 0x21;  // "!"
inline constexpr std::size_t PACKET_HEADER_SIZE = 16;
inline constexpr std::size_t PACKET_MARKER_OFFSET = 0;
inline constexpr std::size_t PACKET_WINDOW_ID_OFFSET = 2;
inline constexpr std::size_t PACKET_LENGTH_OFFSET = 8;
// Protects memory against a desynchronised stream.
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = 50'000'000;
// A text line longer than this cannot be a header or reply; the stream is desynchronised.
inline constexpr std::size_t MAX_LINE_SIZE = 4 * 1024 * 1024;
// The window id that carries the background picture; it is never forwarded.
inline constexpr int BACKGROUND_WINDOW_ID = 255;

struct PacketHeader {
    std::uint8_t marker = 0;
    std::uint32_t window_id = 0;
    std::uint32_t length = 0;
};

PacketHeader decode_packet_header(std::span<const std::uint8_t, PACKET_HEADER_SIZE> bytes);
std::array<std::uint8_t, PACKET_HEADER_SIZE> encode_packet_header(std::uint32_t window_id,
                                                                  std::uint32_t length);

// --- header object -------------------------------------------------------------------------
struct WindowInfo {
    int id = 0;
    std::string name;
    // Texture pixels, origin at the bottom left.
    double x = 0, y = 0, w = 0, h = 0;
};

struct BridgeHeader {
    std::string aircraft = "Unknown";
    std::string path;
    std::string texture_name;
    std::string status = "ready";
    int width = 0;
    int height = 0;
    std::vector<WindowInfo> windows;  // array order
};

// Reads the keys with their defaults; throws nlohmann::json::exception when the value is not
// an object or a key has the wrong type.
BridgeHeader parse_header(const nlohmann::json& object);
nlohmann::json header_to_json(const BridgeHeader& header);

std::string_view trim(std::string_view text);

// Offset just past the first complete JSON object or array at the start of `text` (after
// leading white space); empty when the text does not start with one or it is not closed.
std::optional<std::size_t> json_value_end(std::string_view text);

// A decimal integer with optional surrounding white space and sign; throws
// std::invalid_argument naming the text otherwise.
long long parse_decimal(std::string_view text);

// "S" and the 64-bit mask of the requested windows 0..63 in upper-case hexadecimal.
std::string subscription_line(const std::set<int>& requested);

// --- item reader ---------------------------------------------------------------------------
class BridgeStreamError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the reader's bytes come from: returns how many bytes were read into `dst` (at most
// `size`), 0 when the stream has ended; throws on a transport error.
using ByteSource = std::function<std::size_t(std::uint8_t* dst, std::size_t size)>;
// Like ByteSource, but fills `dst` whole unless the stream ends first (fewer bytes then).
using ByteFiller = ByteSource;

// What the reader found; every member may be empty.
struct BridgeStreamEvents {
    std::function<void(const BridgeHeader&)> header;
    // Unparsable header: the error and the line as received.
    std::function<void(const std::string& error, std::string_view line)> header_error;
    std::function<void(long long id)> texture_id;
    std::function<void(const std::string& error)> texture_id_error;
    std::function<void(long long count)> gallery_start;
    std::function<void(const std::string& error)> gallery_start_error;
    // The "A:" line's JSON text, undecoded.
    std::function<void(std::string_view json_text)> airport_data;
    // One image packet: a buffer of its own holding the window-id byte and the payload.
    std::function<void(const TextureFrame& frame)> packet;
    // Debug lines (only printed in debug mode by the owner).
    std::function<void(const std::string& line)> debug;
};

class BridgeStreamReader {
  public:
    // Image payloads are read with `fill` when given (one call per payload instead of one
    // per piece that has arrived), otherwise with `source`.
    BridgeStreamReader(ByteSource source, BridgeStreamEvents events, ByteFiller fill = {});

    // The connection header line; an empty line is ignored.
    void read_connection_header();
    // One item: a header update, a "T:", "GS" or "A:" line, or one image packet.
    void read_item();

    // Bytes waiting in the push-back buffer (for tests).
    std::size_t pending() const { return pending_.size() - pending_pos_; }

  private:
    void read_exact(std::uint8_t* dst, std::size_t size, const char* closed_error);
    std::string read_line(std::string prefix, const char* closed_error);
    void unread(std::string_view bytes);
    void handle_header_update(std::string line);
    void apply_header_text(std::string_view text, std::string_view line);
    void apply_header_json(const nlohmann::json& parsed, std::string_view line);
    void read_packet(const std::uint8_t first[2]);
    void debug(const std::string& line) const;

    ByteSource source_;
    ByteFiller fill_;
    std::shared_ptr<FrameBufferPool> buffers_ = FrameBufferPool::create();
    BridgeStreamEvents events_;
    // Bytes read from the source but not yet consumed; consumed from pending_pos_ on.
    std::string pending_;
    std::size_t pending_pos_ = 0;
};

}  // namespace korvane::bridge
