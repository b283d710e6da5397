/*
 * Builds and reads the byte layouts of X-Plane's UDP interface and sends the server's packets
 * through the shared socket. Encoders write into zero-filled vectors with little-endian stores
 * independent of the host, so untouched bytes serve as header padding and path terminators.
 * Decoders check the four-letter tag, and for read-back packets the exact size and fifth zero
 * byte, before any load; record counts come from the datagram length, so no load passes its end.
 * Each sender copies state.sock, encodes, parses the destination's IPv4 text and answers a bool,
 * catching every std::exception.
 */
#include "sim/xplane_packets.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "core/udp_socket.hpp"

namespace korvane {

namespace {

namespace asio = boost::asio;

// bit_cast between uint32 and float needs equal sizes and the IEEE layout for the wire bits to
// mean the same value on this host.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559,
              "X-Plane's floats are IEEE 754 single precision");

// --- little-endian loads and stores, independent of the host's byte order -----------------

std::uint32_t load_u32_le(std::span<const std::byte> bytes, std::size_t offset) {
    // Assembles the bytes lowest first, so the result is the same on any host, e.g. bytes 01 02 00
    // 00 give 0x00000201, 513. The caller must ensure offset + 4 is within the span.
    return static_cast<std::uint32_t>(bytes[offset]) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 8U) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16U) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24U);
}

std::int32_t load_i32_le(std::span<const std::byte> bytes, std::size_t offset) {
    // Reinterprets the two's-complement bits, so 0xFFFFFFFF gives -1.
    return std::bit_cast<std::int32_t>(load_u32_le(bytes, offset));
}

float load_f32_le(std::span<const std::byte> bytes, std::size_t offset) {
    return std::bit_cast<float>(load_u32_le(bytes, offset));
}

void store_u32_le(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) {
    // Lowest byte first, the mirror of load_u32_le.
    bytes[offset] = static_cast<std::byte>(value & 0xFFU);
    bytes[offset + 1] = static_cast<std::byte>((value >> 8U) & 0xFFU);
    bytes[offset + 2] = static_cast<std::byte>((value >> 16U) & 0xFFU);
    bytes[offset + 3] = static_cast<std::byte>((value >> 24U) & 0xFFU);
}

void store_i32_le(std::span<std::byte> bytes, std::size_t offset, std::int32_t value) {
    store_u32_le(bytes, offset, std::bit_cast<std::uint32_t>(value));
}

void store_f32_le(std::span<std::byte> bytes, std::size_t offset, float value) {
    store_u32_le(bytes, offset, std::bit_cast<std::uint32_t>(value));
}

// Copies text into the buffer; the caller has sized the buffer for it.
void store_text(std::span<std::byte> bytes, std::size_t offset, std::string_view text) {
    // No bounds check: offset + text.size() must fit in the buffer.
    std::transform(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   [](char c) { return static_cast<std::byte>(c); });
}

// The tag's four letters and the zero byte after them; the rest of `bytes` is already zero.
void store_header(std::span<std::byte> bytes, std::string_view tag) {
    // A tag longer than four letters is cut to four.
    store_text(bytes, 0, tag.substr(0, XP_TAG_SIZE));
    bytes[XP_TAG_SIZE] = std::byte{0};
}

// A fixed-size path field: zero-filled, a longer path cut at the field's size.
void store_path_field(std::span<std::byte> bytes, std::size_t offset, std::size_t field_size,
                      std::string_view path) {
    // Cutting at field_size keeps the copy inside the field; a path exactly field_size bytes long
    // gets no terminator.
    store_text(bytes, offset, path.substr(0, field_size));
}

// Text from `offset` up to the first zero byte, but never beyond `offset + max_size` or the
// end of the bytes.
std::string load_text_until_zero(std::span<const std::byte> bytes, std::size_t offset,
                                 std::size_t max_size) {
    // An offset at or past the end gives an empty string instead of an out-of-range subspan.
    if (offset >= bytes.size()) {
        return {};
    }
    // The field is the smaller of max_size and the remaining bytes, e.g. a 20-byte datagram with
    // offset 13 and max 400 gives 7 bytes.
    const auto field = bytes.subspan(offset, std::min(max_size, bytes.size() - offset));
    const auto end = std::find(field.begin(), field.end(), std::byte{0});
    std::string text;
    text.reserve(static_cast<std::size_t>(end - field.begin()));
    std::transform(field.begin(), end, std::back_inserter(text),
                   [](std::byte b) { return static_cast<char>(b); });
    return text;
}

bool has_header(std::span<const std::byte> datagram, std::string_view tag) {
    // Short-circuit order matters: the size check runs before the fifth byte is read, since
    // has_xplane_tag only guarantees four bytes.
    return has_xplane_tag(datagram, tag) && datagram.size() >= XP_HEADER_SIZE &&
           datagram[XP_TAG_SIZE] == std::byte{0};
}

// The system's description of why the last send failed. UdpSocket::send_to makes the send
// call last, so errno still belongs to it when it answers false.
std::string last_send_error(int saved_errno) {
    // send_to answered false without a system error, which is reported as a partial send.
    if (saved_errno == 0) {
        return "the datagram was not sent whole";
    }
    return std::error_code(saved_errno, std::system_category()).message();
}

struct SendResult {
    bool sent = false;
    std::string error;  // empty when sent
};

SendResult send_datagram(UdpSocket& socket, std::span<const std::byte> bytes,
                         const UdpDestination& to) {
    boost::system::error_code ec;
    // to.address must be dotted IPv4 text; a bad one returns the parse error and nothing is sent.
    const auto address = asio::ip::make_address_v4(to.address, ec);
    if (ec) {
        return {false, ec.message()};
    }
    // Cleared so that a stale errno from an earlier call is not reported for this send.
    errno = 0;
    if (socket.send_to(bytes, asio::ip::udp::endpoint(address, to.port))) {
        return {true, {}};
    }
    return {false, last_send_error(errno)};
}

}  // namespace

// --- encoders --------------------------------------------------------------------------------

std::vector<std::byte> encode_rref_subscription(std::int32_t index, std::int32_t frequency,
                                                std::string_view path) {
    std::vector<std::byte> packet(RREF_SUBSCRIPTION_SIZE, std::byte{0});
    store_header(packet, "RREF");
    // Frequency comes first on the wire (offset 5) and the index after it (offset 9), the reverse
    // of the argument order.
    store_i32_le(packet, RREF_FREQUENCY_OFFSET, frequency);
    store_i32_le(packet, RREF_INDEX_OFFSET, index);
    store_path_field(packet, RREF_PATH_OFFSET, RREF_PATH_SIZE, path);
    return packet;
}

std::vector<std::byte> encode_rref_reply(std::span<const RrefValue> records) {
    // Size is 5 + 8 per record, e.g. 3 records give 29 bytes; the value-initialised vector
    // supplies the zero fifth byte.
    std::vector<std::byte> out(RREF_RECORDS_OFFSET + RREF_RECORD_SIZE * records.size());
    store_header(out, "RREF");
    std::size_t offset = RREF_RECORDS_OFFSET;
    for (const RrefValue& record : records) {
        store_i32_le(out, offset + RREF_RECORD_INDEX_OFFSET, record.index);
        store_f32_le(out, offset + RREF_RECORD_VALUE_OFFSET, record.value);
        offset += RREF_RECORD_SIZE;
    }
    return out;
}

std::vector<std::byte> encode_dref_write(std::string_view path, float value) {
    std::vector<std::byte> packet(DREF_WRITE_SIZE, std::byte{0});
    store_header(packet, "DREF");
    store_f32_le(packet, DREF_VALUE_OFFSET, value);
    store_path_field(packet, DREF_PATH_OFFSET, DREF_PATH_SIZE, path);
    return packet;
}

std::vector<std::byte> encode_cmnd(std::string_view command) {
    // Header, path and the closing zero byte, which the zero-filled vector already holds.
    std::vector<std::byte> packet(CMND_PATH_OFFSET + command.size() + 1, std::byte{0});
    store_header(packet, "CMND");
    store_text(packet, CMND_PATH_OFFSET, command);
    return packet;
}

// A value outside the three enumerators leaves the prefix empty, giving the path alone.
std::string plugin_command_text(PluginCommandAction action, std::string_view command_path) {
    std::string_view prefix;
    switch (action) {
        case PluginCommandAction::begin:
            prefix = "B:";
            break;
        case PluginCommandAction::end:
            prefix = "E:";
            break;
        case PluginCommandAction::once:
            prefix = "C:";
            break;
    }
    std::string text(prefix);
    text.append(command_path);
    return text;
}

std::vector<std::byte> encode_plugin_command(std::string_view text) {
    // Exactly the text's bytes: no header and no terminating zero.
    std::vector<std::byte> packet(text.size());
    store_text(packet, 0, text);
    return packet;
}

// --- decoders --------------------------------------------------------------------------------

bool has_xplane_tag(std::span<const std::byte> datagram, std::string_view tag) {
    // The tag must be exactly four letters; the comparison is byte for byte and case-sensitive.
    if (tag.size() != XP_TAG_SIZE || datagram.size() < XP_TAG_SIZE) {
        return false;
    }
    for (std::size_t i = 0; i < XP_TAG_SIZE; ++i) {
        if (datagram[i] != static_cast<std::byte>(tag[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<RrefValue>> decode_rref_reply(std::span<const std::byte> datagram) {
    if (!has_xplane_tag(datagram, "RREF")) {
        return std::nullopt;
    }
    std::vector<RrefValue> records;
    // A datagram of five bytes or fewer (header only, or even just "RREF") gives an empty list,
    // not nullopt.
    if (datagram.size() <= RREF_RECORDS_OFFSET) {
        return records;
    }
    // Integer division drops a partial record, e.g. 24 bytes give (24 - 5) / 8 = 2 records and the
    // last 3 bytes are ignored.
    const std::size_t count = (datagram.size() - RREF_RECORDS_OFFSET) / RREF_RECORD_SIZE;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = RREF_RECORDS_OFFSET + i * RREF_RECORD_SIZE;
        records.push_back({load_i32_le(datagram, at + RREF_RECORD_INDEX_OFFSET),
                           load_f32_le(datagram, at + RREF_RECORD_VALUE_OFFSET)});
    }
    return records;
}

std::optional<std::vector<DataRow>> decode_data_rows(std::span<const std::byte> datagram) {
    if (!has_xplane_tag(datagram, "DATA")) {
        return std::nullopt;
    }
    std::vector<DataRow> rows;
    if (datagram.size() <= DATA_ROWS_OFFSET) {
        return rows;
    }
    // One row needs 36 bytes after the header, e.g. 76 bytes give (76 - 5) / 36 = 1 row.
    const std::size_t count = (datagram.size() - DATA_ROWS_OFFSET) / DATA_ROW_SIZE;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = DATA_ROWS_OFFSET + i * DATA_ROW_SIZE;
        DataRow row;
        row.index = load_i32_le(datagram, at + DATA_ROW_INDEX_OFFSET);
        for (std::size_t v = 0; v < DATA_ROW_VALUE_COUNT; ++v) {
            // The eight floats sit at 4-byte steps starting 4 bytes into the row.
            row.values[v] = load_f32_le(datagram, at + DATA_ROW_VALUES_OFFSET + 4 * v);
        }
        rows.push_back(row);
    }
    return rows;
}

std::optional<RrefSubscription> decode_rref_subscription(std::span<const std::byte> datagram) {
    // The exact size of 413 rejects both truncated and padded packets before any field is read.
    if (datagram.size() != RREF_SUBSCRIPTION_SIZE || !has_header(datagram, "RREF")) {
        return std::nullopt;
    }
    return RrefSubscription{load_i32_le(datagram, RREF_INDEX_OFFSET),
                            load_i32_le(datagram, RREF_FREQUENCY_OFFSET),
                            load_text_until_zero(datagram, RREF_PATH_OFFSET, RREF_PATH_SIZE)};
}

std::optional<DrefWrite> decode_dref_write(std::span<const std::byte> datagram) {
    if (datagram.size() != DREF_WRITE_SIZE || !has_header(datagram, "DREF")) {
        return std::nullopt;
    }
    return DrefWrite{load_f32_le(datagram, DREF_VALUE_OFFSET),
                     load_text_until_zero(datagram, DREF_PATH_OFFSET, DREF_PATH_SIZE)};
}

std::optional<std::string> decode_cmnd(std::span<const std::byte> datagram) {
    if (!has_header(datagram, "CMND")) {
        return std::nullopt;
    }
    // Passing the datagram size as the limit lets the end of the datagram bound a path with no
    // terminator.
    return load_text_until_zero(datagram, CMND_PATH_OFFSET, datagram.size());
}

// --- senders ---------------------------------------------------------------------------------

bool subscribe_to_dataref(State& state, std::int32_t index, std::int32_t frequency,
                          std::string_view path, const XPlaneDestinations& to) {
    try {
        // The copy holds the socket for the duration of the send even if state.sock changes
        // meanwhile.
        const auto socket = state.sock.copy();
        if (!socket) {
            return false;
        }
        return send_datagram(*socket, encode_rref_subscription(index, frequency, path), to.xplane)
            .sent;
    } catch (const std::exception&) {
        // Silent by design: a subscription that did not arrive shows as missing values, and
        // the subscription manager renews every subscription then.
        return false;
    }
}

bool send_xplane_dataref(State& state, std::string_view path, double value,
                         const XPlaneDestinations& to) {
    try {
        const auto socket = state.sock.copy();
        if (!socket) {
            return false;
        }
        // The DREF field is a 4-byte float, so the double is narrowed to the nearest float.
        return send_datagram(*socket, encode_dref_write(path, static_cast<float>(value)), to.xplane)
            .sent;
    } catch (const std::exception&) {
        // Silent by design: X-Plane acknowledges no write, so a lost one looks the same as a
        // delivered one that X-Plane ignored.
        return false;
    }
}

bool send_xplane_command(State& state, std::string_view command, const XPlaneDestinations& to) {
    try {
        const auto socket = state.sock.copy();
        if (!socket) {
            // Unlike the RREF and DREF senders, this one logs each outcome.
            log_line("DEBUG: Error - sock is None for {}", command);
            return false;
        }
        const SendResult result = send_datagram(*socket, encode_cmnd(command), to.xplane);
        if (!result.sent) {
            log_line("DEBUG: Error sending {}: {}", command, result.error);
            return false;
        }
        log_line("DEBUG: Sent X-Plane Command: {}", command);
        return true;
    } catch (const std::exception& e) {
        log_line("DEBUG: Error sending {}: {}", command, e.what());
        return false;
    }
}

bool send_xplane_udp_command(State& state, std::string_view text, const XPlaneDestinations& to) {
    try {
        const auto socket = state.sock.copy();
        if (!socket) {
            return false;
        }
        const SendResult result =
            send_datagram(*socket, encode_plugin_command(text), to.bridge_commands);
        if (!result.sent) {
            log_line("DEBUG: Error sending UDP Plugin Command {}: {}", text, result.error);
            return false;
        }
        log_line("DEBUG: Sent UDP Plugin Command: {}", text);
        return true;
    } catch (const std::exception& e) {
        log_line("DEBUG: Error sending UDP Plugin Command {}: {}", text, e.what());
        return false;
    }
}

}  // namespace korvane
