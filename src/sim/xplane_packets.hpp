// Any thread: the network thread (subscriptions, reader, command handlers) and the window
// thread (desktop viewer clicks) share it. Decoders answer std::nullopt for a datagram of
// another kind and never read past its end; senders answer false when nothing went out and
// never throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.hpp"

namespace korvane {

class State;

// --- byte layout of X-Plane's UDP interface ---------------------------------------------
// Every packet starts with four letters and one byte; integers and floats are little-endian
// and the fields follow each other without gaps.

inline constexpr std::size_t XP_TAG_SIZE = 4;     // "RREF", "DREF", "CMND", "DATA"
inline constexpr std::size_t XP_HEADER_SIZE = 5;  // the tag and one zero byte

// RREF subscription (server to X-Plane).
inline constexpr std::size_t RREF_FREQUENCY_OFFSET = 5;
inline constexpr std::size_t RREF_INDEX_OFFSET = 9;
inline constexpr std::size_t RREF_PATH_OFFSET = 13;
inline constexpr std::size_t RREF_PATH_SIZE = 400;
inline constexpr std::size_t RREF_SUBSCRIPTION_SIZE = RREF_PATH_OFFSET + RREF_PATH_SIZE;

// RREF reply (X-Plane to server): records of (index, value) from the end of the header on.
inline constexpr std::size_t RREF_RECORDS_OFFSET = XP_HEADER_SIZE;
inline constexpr std::size_t RREF_RECORD_SIZE = 8;
inline constexpr std::size_t RREF_RECORD_INDEX_OFFSET = 0;
inline constexpr std::size_t RREF_RECORD_VALUE_OFFSET = 4;

// DATA output rows (X-Plane to server): a row index and eight floats per row.
inline constexpr std::size_t DATA_ROWS_OFFSET = XP_HEADER_SIZE;
inline constexpr std::size_t DATA_ROW_VALUE_COUNT = 8;
inline constexpr std::size_t DATA_ROW_INDEX_OFFSET = 0;
inline constexpr std::size_t DATA_ROW_VALUES_OFFSET = 4;
inline constexpr std::size_t DATA_ROW_SIZE = DATA_ROW_VALUES_OFFSET + 4 * DATA_ROW_VALUE_COUNT;

// DREF write (server to X-Plane).
inline constexpr std::size_t DREF_VALUE_OFFSET = 5;
inline constexpr std::size_t DREF_PATH_OFFSET = 9;
inline constexpr std::size_t DREF_PATH_SIZE = 500;
inline constexpr std::size_t DREF_WRITE_SIZE = DREF_PATH_OFFSET + DREF_PATH_SIZE;

// CMND (server to X-Plane): the command path follows the header and ends with a zero byte.
inline constexpr std::size_t CMND_PATH_OFFSET = XP_HEADER_SIZE;

static_assert(RREF_SUBSCRIPTION_SIZE == 413);
static_assert(DREF_WRITE_SIZE == 509);
static_assert(DATA_ROW_SIZE == 36);

// --- packets -----------------------------------------------------------------------------

struct RrefSubscription {
    std::int32_t index = 0;
    std::int32_t frequency = 0;  // answers per second
    std::string path;            // as it stands in the field: at most RREF_PATH_SIZE bytes
    bool operator==(const RrefSubscription&) const = default;
};

struct RrefValue {
    std::int32_t index = 0;
    float value = 0.0F;
};

struct DataRow {
    std::int32_t index = 0;
    std::array<float, DATA_ROW_VALUE_COUNT> values{};
};

struct DrefWrite {
    float value = 0.0F;
    std::string path;  // at most DREF_PATH_SIZE bytes
};

// The bridge plug-in holds a command down between "B:" and "E:"; "C:" runs it once.
enum class PluginCommandAction { begin, end, once };

// 413 bytes. A path longer than the field is cut at RREF_PATH_SIZE bytes, so such a field
// carries no zero byte at all; a shorter one is zero-filled.
std::vector<std::byte> encode_rref_subscription(std::int32_t index, std::int32_t frequency,
                                                std::string_view path);

// 509 bytes; the path is cut at DREF_PATH_SIZE bytes like the subscription's.
std::vector<std::byte> encode_dref_write(std::string_view path, float value);

// "CMND", a zero byte, the whole command path, a zero byte: always terminated.
std::vector<std::byte> encode_cmnd(std::string_view command);

// "B:", "E:" or "C:" followed by the command path.
std::string plugin_command_text(PluginCommandAction action, std::string_view command_path);

// The text alone, with no terminator.
std::vector<std::byte> encode_plugin_command(std::string_view text);

// True when the datagram starts with the four letters `tag` ("RREF", "DATA", ...).
bool has_xplane_tag(std::span<const std::byte> datagram, std::string_view tag);

// Any datagram that starts with "RREF": its whole records in order. The fifth byte is not
// checked and trailing bytes that do not fill a record are ignored, so a reply with no whole
// record gives an empty list. std::nullopt when the datagram is not an RREF reply.
std::optional<std::vector<RrefValue>> decode_rref_reply(std::span<const std::byte> datagram);

// X-Plane's side of the exchange, for the simulated X-Plane and load tools: one RREF reply
// carrying `records` in order.
std::vector<std::byte> encode_rref_reply(std::span<const RrefValue> records);

// Any datagram that starts with "DATA": its whole rows in order, trailing bytes ignored.
std::optional<std::vector<DataRow>> decode_data_rows(std::span<const std::byte> datagram);

// The server's own outgoing packets read back, for a stand-in X-Plane and for checks.
// Each wants the exact size and the "XXXX\0" header; a path ends at its first zero byte or at
// the end of its field.
std::optional<RrefSubscription> decode_rref_subscription(std::span<const std::byte> datagram);
std::optional<DrefWrite> decode_dref_write(std::span<const std::byte> datagram);
// The path runs to the first zero byte after the header, or to the end of the datagram.
std::optional<std::string> decode_cmnd(std::span<const std::byte> datagram);

// --- senders -------------------------------------------------------------------------------

struct UdpDestination {
    std::string address;  // IPv4 address text
    std::uint16_t port = 0;
};

// Where the senders aim: X-Plane's UDP interface and the bridge plug-in's command port, both
// on this computer. Tests point them at their own loopback sockets.
struct XPlaneDestinations {
    UdpDestination xplane{std::string(XPLANE_IP), XPLANE_PORT};
    UdpDestination bridge_commands{std::string(XPLANE_IP), BRIDGE_UDP_COMMAND_PORT};
};

// All four send through the server's UDP socket (`state.sock`), so X-Plane answers the
// subscriptions to the port the reader listens on. Without a socket nothing is sent. RREF and
// DREF failures stay silent: the subscription manager notices missing values and subscribes
// again, and a lost write is simply repeated by the user.
bool subscribe_to_dataref(State& state, std::int32_t index, std::int32_t frequency,
                          std::string_view path, const XPlaneDestinations& to = {});
bool send_xplane_dataref(State& state, std::string_view path, double value,
                         const XPlaneDestinations& to = {});
// Logs "DEBUG: Sent X-Plane Command: ..." or the reason nothing went out.
bool send_xplane_command(State& state, std::string_view command, const XPlaneDestinations& to = {});
// `text` is a whole plug-in command ("B:", "E:" or "C:" and a path); logs what was sent or
// why it failed (a missing socket stays silent).
bool send_xplane_udp_command(State& state, std::string_view text,
                             const XPlaneDestinations& to = {});

}  // namespace korvane
