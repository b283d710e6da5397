/*
 * Decodes the bridge plug-in's TCP byte stream and encodes its pieces. It works with fixed 16-byte
 * little-endian image headers, JSON header objects read into `BridgeHeader` with defaults, and
 * small text helpers. `BridgeStreamReader` keeps one push-back buffer (`pending_` from
 * `pending_pos_`), which `read_exact`, `read_line` and `unread` all share. `read_item` reads two
 * bytes and dispatches on them: "T:", "GS", "A:" and '{' start text lines, and anything else
 * starts a binary packet. Results go to `BridgeStreamEvents` callbacks. Unparsable text is
 * reported and reading goes on, while a closed or desynchronised stream throws
 * `BridgeStreamError`.
 */
#include "texture/bridge_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace korvane::bridge {

namespace {

// Reads of at most this many bytes read ahead by READ_AHEAD.
constexpr std::size_t SMALL_READ = 64;
// A short read that finds too little buffered asks the source for 16 * 1024 = 16384 bytes at a
// time.
constexpr std::size_t READ_AHEAD = 16 * 1024;

// Little-endian: bytes 01 02 03 04 give 0x04030201. The caller keeps `offset + 3` inside the span.
std::uint32_t load_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 8U) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16U) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24U);
}

// Writes the least significant byte first, the inverse of `load_u32_le`.
void store_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
    }
}

// The same six characters as `isspace` in the C locale, with no locale lookup or sign issue.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The value of `key`, or `fallback` when the key is absent or null.
template <class T>
T value_or(const nlohmann::json& object, const char* key, T fallback) {
    // A key present with the wrong type makes `get<T>` throw, and `parse_header` lets that
    // propagate.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    return it->get<T>();
}

// Texture sizes may arrive as floats; the fraction carries no meaning.
int size_value(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return 0;
    }
    // Strings and booleans are rejected. A value such as 1024.7 is truncated to 1024.
    if (!it->is_number()) {
        throw nlohmann::json::type_error::create(
            302, fmt::format("\"{}\" must be a number, not {}", key, it->type_name()), &*it);
    }
    return static_cast<int>(it->get<double>());
}

}  // namespace

// Only bytes 0, 2..5 and 8..11 are read. Byte 1 and bytes 6..7 and 12..15 are ignored here and
// written as zero by `encode_packet_header`.
PacketHeader decode_packet_header(std::span<const std::uint8_t, PACKET_HEADER_SIZE> bytes) {
    PacketHeader header;
    header.marker = bytes[PACKET_MARKER_OFFSET];
    header.window_id = load_u32_le(bytes, PACKET_WINDOW_ID_OFFSET);
    header.length = load_u32_le(bytes, PACKET_LENGTH_OFFSET);
    return header;
}

std::array<std::uint8_t, PACKET_HEADER_SIZE> encode_packet_header(std::uint32_t window_id,
                                                                  std::uint32_t length) {
    std::array<std::uint8_t, PACKET_HEADER_SIZE> bytes{};
    bytes[PACKET_MARKER_OFFSET] = PACKET_MARKER;
    store_u32_le(bytes, PACKET_WINDOW_ID_OFFSET, window_id);
    store_u32_le(bytes, PACKET_LENGTH_OFFSET, length);
    return bytes;
}

BridgeHeader parse_header(const nlohmann::json& object) {
    // The top-level value must be an object. An absent or null "windows" key leaves the list
    // empty.
    if (!object.is_object()) {
        throw nlohmann::json::type_error::create(
            302, fmt::format("header must be an object, not {}", object.type_name()), &object);
    }
    BridgeHeader header;
    header.aircraft = value_or<std::string>(object, "aircraft", "Unknown");
    header.path = value_or<std::string>(object, "path", "");
    header.texture_name = value_or<std::string>(object, "texture_name", "");
    header.status = value_or<std::string>(object, "status", "ready");
    header.width = size_value(object, "width");
    header.height = size_value(object, "height");
    const auto windows = object.find("windows");
    if (windows != object.end() && !windows->is_null()) {
        if (!windows->is_array()) {
            throw nlohmann::json::type_error::create(
                302, fmt::format("\"windows\" must be an array, not {}", windows->type_name()),
                &*windows);
        }
        for (const nlohmann::json& entry : *windows) {
            WindowInfo window;
            window.id = value_or<int>(entry, "id", 0);
            // The default name comes from the id already read: id 3 with no name gives "Win3".
            window.name = value_or<std::string>(entry, "name", "Win" + std::to_string(window.id));
            window.x = value_or<double>(entry, "x", 0.0);
            window.y = value_or<double>(entry, "y", 0.0);
            window.w = value_or<double>(entry, "w", 0.0);
            window.h = value_or<double>(entry, "h", 0.0);
            header.windows.push_back(std::move(window));
        }
    }
    return header;
}

nlohmann::json header_to_json(const BridgeHeader& header) {
    // Every field is written, defaults included, so `parse_header` on the result gives back the
    // same values.
    nlohmann::json windows = nlohmann::json::array();
    for (const WindowInfo& w : header.windows) {
        windows.push_back(
            {{"id", w.id}, {"name", w.name}, {"x", w.x}, {"y", w.y}, {"w", w.w}, {"h", w.h}});
    }
    return {{"aircraft", header.aircraft},
            {"path", header.path},
            {"texture_name", header.texture_name},
            {"status", header.status},
            {"width", header.width},
            {"height", header.height},
            {"windows", windows}};
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Only bracket structure is checked, not JSON validity. Quotes are tracked so braces inside
// strings don't count, and a backslash skips the character after it. Example: `  {"a":"}"} x`
// returns 11, just past the second '}'.
std::optional<std::size_t> json_value_end(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i == text.size() || (text[i] != '{' && text[i] != '[')) {
        return std::nullopt;
    }
    std::vector<char> closers;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            closers.push_back('}');
        } else if (c == '[') {
            closers.push_back(']');
        } else if (c == '}' || c == ']') {
            // A closer that doesn't match the innermost opener, as in "{]", means no value.
            if (closers.empty() || closers.back() != c) {
                return std::nullopt;
            }
            closers.pop_back();
            if (closers.empty()) {
                return i + 1;
            }
        }
    }
    // The text ended before the outer value closed, for example a truncated object.
    return std::nullopt;
}

// `from_chars` rejects a leading '+', so it is stripped first. Example: " +42\n" gives 42, while
// "12a", an empty text or a value beyond `long long` range throws.
long long parse_decimal(std::string_view text) {
    std::string_view digits = trim(text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::invalid_argument(fmt::format("not a whole number: '{}'", trim(text)));
    }
    return value;
}

// Ids outside 0..63 are dropped silently. Example: {0, 4} gives mask 0x11 and "S11", and an empty
// set gives "S0".
std::string subscription_line(const std::set<int>& requested) {
    std::uint64_t mask = 0;
    for (const int id : requested) {
        if (id >= 0 && id < 64) {
            mask |= std::uint64_t{1} << static_cast<unsigned>(id);
        }
    }
    return fmt::format("S{:X}", mask);
}

// --- item reader ---------------------------------------------------------------------------

BridgeStreamReader::BridgeStreamReader(ByteSource source, BridgeStreamEvents events,
                                       ByteFiller fill)
    : source_(std::move(source)), fill_(std::move(fill)), events_(std::move(events)) {}

void BridgeStreamReader::debug(const std::string& line) const {
    if (events_.debug) {
        events_.debug(line);
    }
}

// Works in two phases. First, requested bytes already buffered are copied out. Second, the rest is
// read straight into `dst`, so large payloads skip the buffer and are not copied twice. A source
// returning 0 in the second phase throws `closed_error`.
void BridgeStreamReader::read_exact(std::uint8_t* dst, std::size_t size, const char* closed_error) {
    // Small reads (packet headers, line prefixes) read ahead, so a packet's header and the
    // start of its payload come in one call.
    if (size <= SMALL_READ && pending_.size() - pending_pos_ < size) {
        // Drops the consumed prefix before growing, so the buffer holds only unconsumed bytes.
        if (pending_pos_ > 0) {
            pending_.erase(0, pending_pos_);
            pending_pos_ = 0;
        }
        while (pending_.size() < size) {
            const std::size_t have = pending_.size();
            pending_.resize(have + READ_AHEAD);
            const std::size_t n =
                source_(reinterpret_cast<std::uint8_t*>(pending_.data() + have), READ_AHEAD);
            pending_.resize(have + n);
            if (n == 0) {
                // What did arrive is kept for the caller to see consumed below.
                break;
            }
        }
    }
    const std::size_t buffered = std::min(size, pending_.size() - pending_pos_);
    if (buffered > 0) {
        std::memcpy(dst, pending_.data() + pending_pos_, buffered);
        pending_pos_ += buffered;
        // The buffer is emptied once fully consumed, so it doesn't grow across items.
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
    }
    std::size_t done = buffered;
    // When set, `fill_` serves the direct-read phase of every call, not only payloads.
    const ByteSource& read = fill_ ? fill_ : source_;
    while (done < size) {
        const std::size_t n = read(dst + done, size - done);
        if (n == 0) {
            throw BridgeStreamError(closed_error);
        }
        done += n;
    }
}

// `prefix` holds bytes already consumed, such as the two item bytes. The returned line keeps its
// '\n', and anything in `prefix` after a newline is pushed back.
std::string BridgeStreamReader::read_line(std::string prefix, const char* closed_error) {
    std::string line = std::move(prefix);
    if (const auto lf = line.find('\n'); lf != std::string::npos) {
        unread(std::string_view(line).substr(lf + 1));
        line.resize(lf + 1);
        return line;
    }
    // Lines are read through `source_`, never `fill_`. A filler waits for the whole chunk, which
    // could block on a short final line.
    char chunk[4096];
    for (;;) {
        const std::string_view buffered = std::string_view(pending_).substr(pending_pos_);
        if (const auto lf = buffered.find('\n'); lf != std::string_view::npos) {
            line.append(buffered.substr(0, lf + 1));
            pending_pos_ += lf + 1;
            if (pending_pos_ == pending_.size()) {
                pending_.clear();
                pending_pos_ = 0;
            }
            return line;
        }
        line.append(buffered);
        pending_.clear();
        pending_pos_ = 0;
        // The limit is checked only while no newline has been seen. A line can therefore pass
        // `MAX_LINE_SIZE` by up to one chunk before it is rejected.
        if (line.size() > MAX_LINE_SIZE) {
            debug(fmt::format("[KVNReceiver] WARN: Text line longer than {} bytes. Dropping.",
                              MAX_LINE_SIZE));
            throw BridgeStreamError("Protocol Desync: Line too long");
        }
        const std::size_t n = source_(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk);
        if (n == 0) {
            throw BridgeStreamError(closed_error);
        }
        // The new chunk is scanned for a newline on the next pass.
        pending_.assign(chunk, n);
    }
}

// Pushed-back bytes go in front of any still-unconsumed bytes, keeping stream order.
void BridgeStreamReader::unread(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    std::string rest(bytes);
    rest.append(std::string_view(pending_).substr(pending_pos_));
    pending_ = std::move(rest);
    pending_pos_ = 0;
}

// Invalid UTF-8 is dropped before parsing. A blank line is ignored, and a parse failure goes to
// `header_error` instead of throwing.
void BridgeStreamReader::read_connection_header() {
    const std::string line = read_line({}, "Connection closed during header read");
    const std::string text = drop_invalid_utf8(line);
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return;
    }
    apply_header_text(trimmed, line);
}

void BridgeStreamReader::apply_header_text(std::string_view text, std::string_view line) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        if (events_.header_error) {
            events_.header_error(e.what(), line);
        }
        return;
    }
    apply_header_json(parsed, line);
}

void BridgeStreamReader::apply_header_json(const nlohmann::json& parsed, std::string_view line) {
    BridgeHeader header;
    try {
        header = parse_header(parsed);
    } catch (const std::exception& e) {
        if (events_.header_error) {
            events_.header_error(e.what(), line);
        }
        return;
    }
    if (events_.header) {
        events_.header(header);
    }
}

// Bytes after the first complete JSON value on the line are pushed back and read as the next item.
// Example: `{"a":1}T:5\n` applies the header, and the next `read_item` sees "T:5". If no value is
// cut out, or it fails to parse, the whole trimmed line is parsed so the error reaches
// `header_error`.
void BridgeStreamReader::handle_header_update(std::string line) {
    if (const auto end = json_value_end(line)) {
        const std::string value = drop_invalid_utf8(std::string_view(line).substr(0, *end));
        std::optional<nlohmann::json> decoded;
        try {
            decoded = nlohmann::json::parse(value);
        } catch (const std::exception& e) {
            debug(fmt::format("[KVNReceiver] Robust Parse Fail: {}", e.what()));
        }
        if (decoded) {
            std::string_view rest = std::string_view(line).substr(*end);
            // A newline right after the value only ends the line and is not pushed back.
            if (!rest.empty() && rest.front() == '\n') {
                rest.remove_prefix(1);
            }
            // White space up to the line's end cannot start an item; putting it back would
            // only desynchronise the stream.
            if (trim(rest).empty()) {
                rest = {};
            }
            if (!rest.empty()) {
                debug(fmt::format("[KVNReceiver] Robust Parse: Recovered {} bytes of pending data",
                                  rest.size()));
                unread(rest);
            }
            apply_header_json(*decoded, line);
            return;
        }
    } else {
        debug("[KVNReceiver] Robust Parse Fail: no complete JSON value at the start of the line");
    }
    const std::string text = drop_invalid_utf8(line);
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty()) {
        apply_header_text(trimmed, line);
    }
}

void BridgeStreamReader::read_item() {
    std::uint8_t first[2];
    // This also consumes the first two bytes of a binary packet header, which `read_packet` then
    // takes over.
    read_exact(first, 2, "Stream closed during initial read");
    const std::string prefix(reinterpret_cast<const char*>(first), 2);
    if (prefix == "T:") {
        const std::string line = read_line(prefix, "Stream closed during initial read");
        try {
            const long long id = parse_decimal(std::string_view(line).substr(2));
            if (events_.texture_id) {
                events_.texture_id(id);
            }
        } catch (const std::invalid_argument& e) {
            if (events_.texture_id_error) {
                events_.texture_id_error(e.what());
            }
        }
        return;
    }
    if (prefix == "GS") {
        const std::string line = read_line(prefix, "Stream closed during initial read");
        // Example: "GS:3\n" gives count 3.
        if (line.size() < 3 || line[2] != ':') {
            return;  // a "GS" line without the colon carries nothing
        }
        try {
            const long long count = parse_decimal(std::string_view(line).substr(3));
            if (events_.gallery_start) {
                events_.gallery_start(count);
            }
        } catch (const std::invalid_argument& e) {
            if (events_.gallery_start_error) {
                events_.gallery_start_error(e.what());
            }
        }
        return;
    }
    if (prefix == "A:") {
        const std::string line = read_line(prefix, "Stream closed during initial read");
        if (events_.airport_data) {
            // The view points into the local `line`, so it is valid only during the callback.
            events_.airport_data(trim(std::string_view(line).substr(2)));
        }
        return;
    }
    // Only the first byte is tested, so "{" followed by any second byte starts a header line.
    if (first[0] == '{') {
        handle_header_update(read_line(prefix, "Stream closed during initial read"));
        return;
    }
    read_packet(first);
}

void BridgeStreamReader::read_packet(const std::uint8_t first[2]) {
    std::array<std::uint8_t, PACKET_HEADER_SIZE> raw{};
    raw[0] = first[0];
    raw[1] = first[1];
    // The two bytes already read plus these 14 make the 16-byte header.
    read_exact(raw.data() + 2, PACKET_HEADER_SIZE - 2, "Stream closed during packet header read");
    const PacketHeader header = decode_packet_header(raw);
    if (header.marker != PACKET_MARKER) {
        debug(fmt::format(
            "[KVNReceiver] WARN: Invalid packet header byte: {} (Expected 33). Dropping "
            "connection to resync.",
            header.marker));
        throw BridgeStreamError("Protocol Desync: Invalid Header Byte");
    }
    // The bound is checked before any buffer is allocated for the payload.
    if (header.length > MAX_PAYLOAD_SIZE) {
        debug(
            fmt::format("[KVNReceiver] WARN: Implausible image size {}. Dropping.", header.length));
        throw BridgeStreamError("Protocol Desync: Implausible Size");
    }
    // One buffer per image (reused once every holder let go): the window-id byte, then the
    // payload read straight into it.
    auto bytes = buffers_->acquire(std::size_t{header.length} + 1);
    (*bytes)[0] = static_cast<std::uint8_t>(header.window_id & 0xFFU);
    // A zero-length packet still yields a frame holding only the window-id byte.
    if (header.length > 0) {
        read_exact(bytes->data() + 1, header.length, "Stream closed during Image data read");
    }
    // Without a callback the payload is still read, keeping the stream in step, and then released.
    if (events_.packet) {
        TextureFrame frame;
        // Buffer byte 0 keeps only the low 8 bits of the id, while this field keeps up to
        // 0x7FFFFFFF. Example: id 259 gives byte 3 but `window_id` 259.
        frame.window_id = static_cast<int>(std::min<std::uint32_t>(header.window_id, 0x7FFFFFFF));
        frame.bytes = std::move(bytes);
        events_.packet(frame);
    }
}

}  // namespace korvane::bridge
