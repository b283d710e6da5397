/*
 * Tests the X-Plane UDP packet encoders and decoders byte for byte, the senders that push packets
 * through the server socket held in State, and how the decoders hold up under random and mutated
 * datagrams. Helpers build expected datagrams from raw bytes, text and little-endian words, and
 * each encoding test decodes its own output to check the round trip. The Senders fixture binds
 * loopback sockets for X-Plane and the plug-in and captures the debug log, so both the bytes sent
 * and the error lines can be compared exactly. The fuzz tests copy each datagram into an
 * allocation of its exact size and check each decoder's answer against rules recomputed from the
 * raw bytes.
 */
#include "sim/xplane_packets.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <random>
#include <system_error>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "core/udp_socket.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::byte>;

// Each value becomes one byte, so a value above 0xff keeps only its low eight bits.
Bytes hex(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// Copies the characters without any terminator; a test adds zeros itself where a packet needs
// them.
Bytes text_bytes(std::string_view text) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

// Takes the left side by value so it can append in place and return it, which lets expected
// packets read as header + body + padding.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zeros(std::size_t n) {
    return Bytes(n, std::byte{0});
}

// A path of `n` bytes that never repeats a short pattern, so a cut in the wrong place shows.
std::string long_path(std::size_t n) {
    // The "sim/" prefix is cut too when n is below four, so long_path(0) is empty and long_path(1)
    // is "s".
    std::string path = "sim/";
    for (std::size_t i = 0; path.size() < n; ++i) {
        path += static_cast<char>('a' + i % 26);
    }
    path.resize(n);
    return path;
}

// --- RREF subscription -------------------------------------------------------------------

TEST(RrefSubscription, ExactBytes) {
    struct Case {
        std::int32_t index;
        std::int32_t frequency;
        std::string path;
        // Thirteen bytes: five header bytes, then frequency and index as little-endian 32-bit
        // words, which check_decoders reads at offsets 5 and 9.
        Bytes head;  // header, frequency and index
    };
    const Case cases[] = {
        {7, 30, "sim/flightmodel/position/latitude",
         hex({0x52, 0x52, 0x45, 0x46, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00})},
        {601, 60, "sim/cockpit2/engine/indicators/N1_percent[0]",
         hex({0x52, 0x52, 0x45, 0x46, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x59, 0x02, 0x00, 0x00})},
        {-1, 0x01020304, "x",
         hex({0x52, 0x52, 0x45, 0x46, 0x00, 0x04, 0x03, 0x02, 0x01, 0xff, 0xff, 0xff, 0xff})},
        {0, 0, "", hex({0x52, 0x52, 0x45, 0x46, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The path field is 400 bytes, so "x" gives 13 + 1 + 399 = 413 bytes.
        const Bytes expected = c.head + text_bytes(c.path) + zeros(400 - c.path.size());
        const Bytes packet = encode_rref_subscription(c.index, c.frequency, c.path);
        EXPECT_EQ(packet.size(), 413U);
        EXPECT_EQ(packet, expected);
        const auto back = decode_rref_subscription(packet);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, (RrefSubscription{c.index, c.frequency, c.path}));
    }
}

// --- DREF write ----------------------------------------------------------------------------

TEST(DrefWrite, ExactBytes) {
    struct Case {
        float value;
        std::string path;
        // The float's four bytes, lowest first.
        Bytes value_bytes;
    };
    const Case cases[] = {
        {1.0F, "sim/cockpit2/autopilot/altitude_dial_ft", hex({0x00, 0x00, 0x80, 0x3f})},
        {0.0F, "sim/cockpit/switches/gear_handle_status", hex({0x00, 0x00, 0x00, 0x00})},
        {-2.5F, "a", hex({0x00, 0x00, 0x20, 0xc0})},
        {35000.0F, "sim/cockpit/autopilot/altitude", hex({0x00, 0xb8, 0x08, 0x47})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Layout: four letters, one zero, four value bytes, then a 500-byte path field, 509 bytes
        // in all.
        const Bytes expected = text_bytes("DREF") + zeros(1) + c.value_bytes + text_bytes(c.path) +
                               zeros(500 - c.path.size());
        const Bytes packet = encode_dref_write(c.path, c.value);
        EXPECT_EQ(packet.size(), 509U);
        EXPECT_EQ(packet, expected);
        const auto back = decode_dref_write(packet);
        ASSERT_TRUE(back.has_value());
        // Exact comparison holds because the float travels bit for bit.
        EXPECT_EQ(back->value, c.value);
        EXPECT_EQ(back->path, c.path);
    }
}

// --- path fields -----------------------------------------------------------------------------

TEST(PathField, IsCutAtTheFieldSizeAndZeroFilledOtherwise) {
    struct Case {
        std::size_t path_size;
        bool write;  // DREF, else RREF
    };
    // Path sizes just below, at and above each field size, plus a much longer one, for both packet
    // kinds.
    const Case cases[] = {{0, false},   {1, false},    {399, false}, {400, false},
                          {401, false}, {1000, false}, {0, true},    {499, true},
                          {500, true},  {501, true},   {2000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path_size << (c.write ? " DREF" : " RREF"));
        const std::string path = long_path(c.path_size);
        const std::size_t offset = c.write ? DREF_PATH_OFFSET : RREF_PATH_OFFSET;
        const std::size_t field = c.write ? DREF_PATH_SIZE : RREF_PATH_SIZE;
        const Bytes packet =
            c.write ? encode_dref_write(path, 3.0F) : encode_rref_subscription(1, 30, path);
        ASSERT_EQ(packet.size(), c.write ? 509U : 413U);
        // A 1000-byte RREF path keeps 400 bytes and leaves no zero padding.
        const std::size_t kept = std::min(path.size(), field);
        // The path field is the last field, so everything from its offset to the end is exactly
        // the field.
        const Bytes field_bytes(packet.begin() + static_cast<std::ptrdiff_t>(offset), packet.end());
        EXPECT_EQ(field_bytes, text_bytes(path.substr(0, kept)) + zeros(field - kept));
        // A path that fills the field leaves no room for a terminator, and gets none.
        EXPECT_EQ(packet.back() == std::byte{0}, path.size() < field);
        // The decoder answers the text up to the first zero, or up to the end of the field when
        // there is none.
        const std::string back =
            c.write ? decode_dref_write(packet)->path : decode_rref_subscription(packet)->path;
        EXPECT_EQ(back, path.substr(0, kept));
    }
}

// --- CMND and plug-in commands -------------------------------------------------------------

TEST(Cmnd, HeaderPathAndOneClosingZero) {
    // 4 letters + 1 zero + 26 path bytes + 1 terminator = 32.
    const Bytes pause = encode_cmnd("sim/operation/pause_toggle");
    EXPECT_EQ(pause.size(), 32U);
    EXPECT_EQ(pause,
              text_bytes("CMND") + zeros(1) + text_bytes("sim/operation/pause_toggle") + zeros(1));

    // An empty command is the header and the terminator, six bytes.
    EXPECT_EQ(encode_cmnd(""), text_bytes("CMND") + zeros(2));

    // Commands have no fixed field, so a long one is never cut.
    const std::string path = long_path(1500);
    const Bytes long_one = encode_cmnd(path);
    // Five header bytes, 1500 path bytes and one terminator: nothing is cut.
    EXPECT_EQ(long_one.size(), 5U + 1500U + 1U);
    EXPECT_EQ(long_one.back(), std::byte{0});
    EXPECT_EQ(decode_cmnd(long_one), path);
    EXPECT_EQ(decode_cmnd(pause), "sim/operation/pause_toggle");
}

TEST(PluginCommand, TextAloneWithoutTerminator) {
    struct Case {
        PluginCommandAction action;
        const char* expected;
    };
    // The prefix shows the action: B: for begin, E: for end, C: for once.
    for (const Case& c : {Case{PluginCommandAction::begin, "B:sim/engines/starter_1"},
                          Case{PluginCommandAction::end, "E:sim/engines/starter_1"},
                          Case{PluginCommandAction::once, "C:sim/engines/starter_1"}}) {
        const std::string text = plugin_command_text(c.action, "sim/engines/starter_1");
        EXPECT_EQ(text, c.expected);
        const Bytes packet = encode_plugin_command(text);
        EXPECT_EQ(packet, text_bytes(c.expected));
        // Plug-in commands are bare text with no trailing zero.
        EXPECT_NE(packet.back(), std::byte{0});
    }
    // Empty text gives an empty packet, not a header.
    EXPECT_TRUE(encode_plugin_command("").empty());
}

// --- RREF replies ----------------------------------------------------------------------------

Bytes le_bytes(std::uint32_t v) {
    // Lowest byte first, whatever the host's byte order.
    return hex({v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24});
}

// One reply record is eight bytes: the index, then the float's bit pattern.
Bytes record(std::int32_t index, float value) {
    return le_bytes(std::bit_cast<std::uint32_t>(index)) +
           le_bytes(std::bit_cast<std::uint32_t>(value));
}

TEST(RrefReply, EncodedByTheSimulatorSideByteForByte) {
    const std::vector<RrefValue> records = {{7, 47.25F}, {601, 87.5F}};
    const Bytes expected =
        text_bytes("RREF") + hex({0x00}) + record(7, 47.25F) + record(601, 87.5F);
    EXPECT_EQ(encode_rref_reply(records), expected);
    // An empty list still gives the five-byte header.
    EXPECT_EQ(encode_rref_reply({}), text_bytes("RREF") + hex({0x00}));
}

TEST(RrefReply, DecodesEveryWholeRecordInOrder) {
    // X-Plane's own header byte after the letters is not a zero; the reader skips it.
    const Bytes reply = text_bytes("RREF,") + record(7, 47.25F) + record(8, -122.5F) +
                        record(601, 87.5F) + hex({0xaa, 0xbb});
    // The two trailing bytes are less than a record and must be ignored.
    ASSERT_EQ(reply.size(), 5U + 8U * 3U + 2U);
    const auto records = decode_rref_reply(reply);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3U);
    EXPECT_EQ((*records)[0].index, 7);
    EXPECT_EQ((*records)[0].value, 47.25F);
    EXPECT_EQ((*records)[1].index, 8);
    EXPECT_EQ((*records)[1].value, -122.5F);
    EXPECT_EQ((*records)[2].index, 601);
    EXPECT_EQ((*records)[2].value, 87.5F);

    // The bytes are explicit little-endian, whatever the host.
    const auto raw = decode_rref_reply(text_bytes("RREF") +
                                       hex({0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3f}));
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 1U);
    // Bytes 04 03 02 01 read as 0x01020304, which proves the decoder reads little-endian.
    EXPECT_EQ((*raw)[0].index, 0x01020304);
    EXPECT_EQ((*raw)[0].value, 1.0F);
}

TEST(RrefReply, ShortWrongAndEmptyDatagrams) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::size_t> records;  // nullopt: not an RREF reply
    };
    // A reply needs only the four letters, case-sensitive; it then yields (size - 5) / 8 whole
    // records, for example 7 body bytes give 0, 15 give 1 and 40003 give 5000.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"three letters", text_bytes("RRE"), std::nullopt},
        {"lower case", text_bytes("rref") + zeros(1) + record(1, 1.0F), std::nullopt},
        {"DATA", text_bytes("DATA") + zeros(1) + record(1, 1.0F), std::nullopt},
        {"plug-in JSON", text_bytes(R"({"aircraft": {"name": "A320"}})"), std::nullopt},
        {"letters only", text_bytes("RREF"), 0},
        {"header only", text_bytes("RREF") + zeros(1), 0},
        {"partial record", text_bytes("RREF") + zeros(1) + hex({1, 0, 0, 0, 0, 0, 0x80}), 0},
        {"one record", text_bytes("RREF") + zeros(1) + record(1, 2.0F), 1},
        {"one and a bit", text_bytes("RREF") + zeros(1) + record(1, 2.0F) + zeros(7), 1},
        {"oversized", text_bytes("RREF") + zeros(1) + zeros(8 * 5000 + 3), 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = decode_rref_reply(c.datagram);
        ASSERT_EQ(records.has_value(), c.records.has_value());
        if (records) {
            EXPECT_EQ(records->size(), *c.records);
        }
    }
}

// --- DATA rows -----------------------------------------------------------------------------

Bytes data_row(std::int32_t index, std::array<float, 8> values) {
    // A DATA row is 36 bytes: the index, then eight floats.
    Bytes row = le_bytes(std::bit_cast<std::uint32_t>(index));
    for (float v : values) {
        row = row + le_bytes(std::bit_cast<std::uint32_t>(v));
    }
    return row;
}

TEST(DataRows, DecodesWholeRowsAndIgnoresTheRest) {
    // The 35 trailing bytes are one short of a row, so only two rows are decoded.
    const Bytes datagram = text_bytes("DATA*") + data_row(3, {1, 2, 3, 4, 5, 6, 7, 8}) +
                           data_row(108, {1.0F, 0, -2.5F, 12.25F, 0, 0, 0, -999.0F}) + zeros(35);
    ASSERT_EQ(datagram.size(), 5U + 36U * 2U + 35U);
    const auto rows = decode_data_rows(datagram);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].index, 3);
    EXPECT_EQ((*rows)[0].values, (std::array<float, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ((*rows)[1].index, 108);
    EXPECT_EQ((*rows)[1].values, (std::array<float, 8>{1.0F, 0, -2.5F, 12.25F, 0, 0, 0, -999.0F}));

    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::size_t> rows;
    };
    // The same rule as replies, with 36-byte rows: 35 body bytes give none and 36 give one.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"RREF", text_bytes("RREF") + zeros(1 + 36), std::nullopt},
        {"letters only", text_bytes("DATA"), 0},
        {"header only", text_bytes("DATA") + zeros(1), 0},
        {"short row", text_bytes("DATA") + zeros(1 + 35), 0},
        {"one row", text_bytes("DATA") + zeros(1 + 36), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_data_rows(c.datagram);
        ASSERT_EQ(decoded.has_value(), c.rows.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->size(), *c.rows);
        }
    }
}

// --- the server's own packets read back -------------------------------------------------------

TEST(OutgoingDecoders, RefuseOtherSizesAndHeaders) {
    // Decoders for the server's own fixed packets demand the exact size, the right tag and a zero
    // fifth byte.
    Bytes rref = encode_rref_subscription(1, 30, "a");
    Bytes dref = encode_dref_write("a", 1.0F);
    // One byte short or one byte long is refused, and so is the other kind of packet.
    EXPECT_FALSE(decode_rref_subscription(Bytes(rref.begin(), rref.end() - 1)));
    EXPECT_FALSE(decode_rref_subscription(rref + zeros(1)));
    EXPECT_FALSE(decode_rref_subscription(dref));
    EXPECT_FALSE(decode_dref_write(Bytes(dref.begin(), dref.end() - 1)));
    EXPECT_FALSE(decode_dref_write(dref + zeros(1)));
    EXPECT_FALSE(decode_dref_write(rref));
    // Replacing the zero after the tag is enough to refuse a subscription whose size and tag still
    // fit.
    rref[4] = std::byte{','};
    EXPECT_FALSE(decode_rref_subscription(rref));
    // CMND needs the zero after its tag; the text ends at the first zero, and a missing terminator
    // is accepted, as "ab" shows.
    EXPECT_FALSE(decode_cmnd(text_bytes("CMND")));
    EXPECT_FALSE(decode_cmnd(text_bytes("CMNDx") + text_bytes("a")));
    EXPECT_EQ(decode_cmnd(text_bytes("CMND") + zeros(1)), "");
    EXPECT_EQ(decode_cmnd(text_bytes("CMND") + zeros(1) + text_bytes("ab")), "ab");
    EXPECT_EQ(
        decode_cmnd(text_bytes("CMND") + zeros(1) + text_bytes("ab") + zeros(1) + text_bytes("cd")),
        "ab");
}

// --- senders -----------------------------------------------------------------------------------

TEST(XPlaneDestinations, DefaultToTheLocalSimulatorAndPlugin) {
    // A default-constructed value already targets the local simulator and plug-in ports.
    const XPlaneDestinations to;
    EXPECT_EQ(to.xplane.address, "127.0.0.1");
    EXPECT_EQ(to.xplane.port, 49000);
    EXPECT_EQ(to.bridge_commands.address, "127.0.0.1");
    EXPECT_EQ(to.bridge_commands.port, 49006);
}

struct Received {
    Bytes bytes;
    asio::ip::udp::endpoint from;
};

// One datagram, or nothing after two seconds.
std::optional<Received> receive_one(asio::ip::udp::socket& socket) {
    // The two-second poll turns a datagram that never arrives into a failed check instead of a
    // hung test.
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 2000) <= 0) {
        return std::nullopt;
    }
    Received r;
    // 65536 bytes holds any UDP datagram; the buffer is cut to the received length afterwards.
    r.bytes.resize(65536);
    boost::system::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(r.bytes), r.from, 0, ec);
    if (ec) {
        return std::nullopt;
    }
    r.bytes.resize(n);
    return r;
}

bool nothing_waiting(asio::ip::udp::socket& socket) {
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    // Zero ready descriptors after 100 ms means no datagram is queued.
    return ::poll(&waiting, 1, 100) == 0;
}

// A state record with the server's socket on an ephemeral loopback port, stand-ins for
// X-Plane and the plug-in, and the log captured in debug mode.
class Senders : public testing::Test {
  protected:
    // Both peers sit on free loopback ports, and the destinations are pointed at them.
    void SetUp() override {
        install_logger(&logger_);
        for (auto* peer : {&xplane_, &plugin_}) {
            peer->open(asio::ip::udp::v4());
            peer->bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        }
        to_.xplane = {"127.0.0.1", xplane_.local_endpoint().port()};
        to_.bridge_commands = {"127.0.0.1", plugin_.local_endpoint().port()};
    }
    // Removes the logger before the fixture and its logger_ member are destroyed.
    void TearDown() override { install_logger(nullptr); }

    // Only tests that call this get a socket in state_.sock; the others run with none.
    std::shared_ptr<UdpSocket> open_server_socket() {
        auto socket = std::make_shared<UdpSocket>(
            io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        state_.sock.set(socket);
        return socket;
    }

    // Members are built in declaration order, so dir_ and debug_ exist before logger_ uses them,
    // and io_ exists before the sockets built on it.
    test::TempDir dir_;
    std::atomic<bool> debug_{true};
    QueueLogger logger_{debug_, dir_ / "logs"};
    asio::io_context io_;
    asio::ip::udp::socket xplane_{io_};
    asio::ip::udp::socket plugin_{io_};
    State state_{"test-id"};
    XPlaneDestinations to_;
};

TEST_F(Senders, EveryPacketArrivesFromTheServerPort) {
    const auto server = open_server_socket();
    const auto server_port = server->local_endpoint().port();

    // Each sender answers true when the datagram went out.
    EXPECT_TRUE(subscribe_to_dataref(state_, 7, 30, "sim/flightmodel/position/latitude", to_));
    auto got = receive_one(xplane_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, encode_rref_subscription(7, 30, "sim/flightmodel/position/latitude"));
    EXPECT_EQ(got->from.port(), server_port);  // X-Plane answers to where this came from

    EXPECT_TRUE(
        send_xplane_dataref(state_, "sim/cockpit2/autopilot/altitude_dial_ft", 12000.0, to_));
    got = receive_one(xplane_);
    ASSERT_TRUE(got.has_value());
    const auto write = decode_dref_write(got->bytes);
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->path, "sim/cockpit2/autopilot/altitude_dial_ft");
    // 12000.0 converts to float exactly.
    EXPECT_EQ(write->value, 12000.0F);

    // The caller's number travels as a 32-bit float.
    EXPECT_TRUE(send_xplane_dataref(state_, "sim/x", 0.1, to_));
    got = receive_one(xplane_);
    ASSERT_TRUE(got.has_value());
    // The double 0.1 is compared with the bytes of 0.1F, its nearest float.
    EXPECT_EQ(got->bytes, encode_dref_write("sim/x", 0.1F));

    EXPECT_TRUE(send_xplane_command(state_, "sim/operation/pause_toggle", to_));
    got = receive_one(xplane_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, encode_cmnd("sim/operation/pause_toggle"));
    EXPECT_EQ(got->bytes.size(), 32U);

    // Plug-in commands go to the bridge_commands destination, not to X-Plane.
    EXPECT_TRUE(send_xplane_udp_command(state_, "B:sim/engines/starter_1", to_));
    got = receive_one(plugin_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, text_bytes("B:sim/engines/starter_1"));
    EXPECT_EQ(got->from.port(), server_port);

    // No duplicate or stray datagram reached either peer.
    EXPECT_TRUE(nothing_waiting(xplane_));
    EXPECT_TRUE(nothing_waiting(plugin_));
    // In debug mode only the two command senders log; subscriptions and dataref writes send
    // silently.
    EXPECT_EQ(logger_.drain(), (std::vector<std::string>{
                                   "DEBUG: Sent X-Plane Command: sim/operation/pause_toggle",
                                   "DEBUG: Sent UDP Plugin Command: B:sim/engines/starter_1"}));
}

// No socket was opened here, so state_.sock is empty; of the four senders, only
// send_xplane_command logs it.
TEST_F(Senders, WithoutASocketNothingIsSent) {
    EXPECT_FALSE(subscribe_to_dataref(state_, 1, 60, "sim/a", to_));
    EXPECT_FALSE(send_xplane_dataref(state_, "sim/a", 1.0, to_));
    EXPECT_FALSE(send_xplane_command(state_, "sim/b", to_));
    EXPECT_FALSE(send_xplane_udp_command(state_, "C:sim/c", to_));
    EXPECT_TRUE(nothing_waiting(xplane_));
    EXPECT_TRUE(nothing_waiting(plugin_));
    EXPECT_EQ(logger_.drain(), std::vector<std::string>{"DEBUG: Error - sock is None for sim/b"});
}

TEST_F(Senders, SendFailuresAreLoggedOnlyForCommands) {
    // The closed socket makes each send fail with EBADF, and the expected reason is built from the
    // same error number.
    open_server_socket()->close();  // every send on it now fails in the system call
    const std::string reason = std::error_code(EBADF, std::system_category()).message();

    EXPECT_FALSE(subscribe_to_dataref(state_, 1, 60, "sim/a", to_));
    EXPECT_FALSE(send_xplane_dataref(state_, "sim/a", 1.0, to_));
    EXPECT_FALSE(send_xplane_command(state_, "sim/b", to_));
    EXPECT_FALSE(send_xplane_udp_command(state_, "E:sim/c", to_));
    // As with a missing socket, the subscription and the dataref write fail without a log line.
    EXPECT_EQ(logger_.drain(), (std::vector<std::string>{
                                   "DEBUG: Error sending sim/b: " + reason,
                                   "DEBUG: Error sending UDP Plugin Command E:sim/c: " + reason}));
}

TEST_F(Senders, AnUnusableDestinationIsASendFailure) {
    open_server_socket();
    // The first address cannot be parsed and the second has an octet above 255; the ports keep
    // their defaults.
    XPlaneDestinations bad;
    bad.xplane.address = "not an address";
    bad.bridge_commands.address = "300.1.1.1";
    EXPECT_FALSE(subscribe_to_dataref(state_, 1, 60, "sim/a", bad));
    EXPECT_FALSE(send_xplane_command(state_, "sim/b", bad));
    EXPECT_FALSE(send_xplane_udp_command(state_, "C:sim/c", bad));
    // Only the prefixes are compared, since the reason text comes from the address parsing.
    const auto lines = logger_.drain();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("DEBUG: Error sending sim/b: ", 0), 0U) << lines[0];
    EXPECT_EQ(lines[1].rfind("DEBUG: Error sending UDP Plugin Command C:sim/c: ", 0), 0U)
        << lines[1];
}

// --- robustness against whatever arrives on the port ---------------------------------------

std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
    // Reads four bytes at `at`, lowest first; the caller must ensure at + 3 is inside the span.
    return std::to_integer<std::uint32_t>(b[at]) |
           (std::to_integer<std::uint32_t>(b[at + 1]) << 8) |
           (std::to_integer<std::uint32_t>(b[at + 2]) << 16) |
           (std::to_integer<std::uint32_t>(b[at + 3]) << 24);
}

// A span shorter than the tag answers false without reading past its end.
bool starts_with(std::span<const std::byte> b, std::string_view tag) {
    return b.size() >= tag.size() &&
           std::equal(tag.begin(), tag.end(), b.begin(),
                      [](char c, std::byte x) { return static_cast<std::byte>(c) == x; });
}

bool has_zero(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// Runs every decoder on one datagram and checks what each may answer for it.
void check_decoders(std::span<const std::byte> d) {
    // Bytes after the five-byte header, or 0 for a datagram of five bytes or fewer.
    const std::size_t body = d.size() > 5 ? d.size() - 5 : 0;

    const auto rref = decode_rref_reply(d);
    // Reply decoders accept any datagram that starts with the tag, even one of four bytes.
    ASSERT_EQ(rref.has_value(), starts_with(d, "RREF"));
    if (rref) {
        ASSERT_EQ(rref->size(), body / 8);
        if (!rref->empty()) {
            // Offset of the last record: 5 + (n - 1) * 8, so three records put it at 21.
            const std::size_t last = 5 + (rref->size() - 1) * 8;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rref->back().index), le32(d, last));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rref->back().value), le32(d, last + 4));
        }
    }

    const auto data = decode_data_rows(d);
    ASSERT_EQ(data.has_value(), starts_with(d, "DATA"));
    if (data) {
        ASSERT_EQ(data->size(), body / 36);
        if (!data->empty()) {
            const std::size_t last = 5 + (data->size() - 1) * 36;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(data->back().index), le32(d, last));
            // The eighth float of a row starts 32 bytes after the row's index.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(data->back().values[7]), le32(d, last + 32));
        }
    }

    // The fixed-size decoders and CMND all need this zero; the reply decoders do not.
    const bool zero_after_tag = d.size() >= 5 && d[4] == std::byte{0};
    const auto sub = decode_rref_subscription(d);
    // Only the exact 413-byte size counts; a longer or shorter datagram must be refused.
    ASSERT_EQ(sub.has_value(), d.size() == 413 && starts_with(d, "RREF") && zero_after_tag);
    if (sub) {
        ASSERT_LE(sub->path.size(), 400U);
        ASSERT_FALSE(has_zero(sub->path));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(sub->frequency), le32(d, 5));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(sub->index), le32(d, 9));
    }

    const auto dref = decode_dref_write(d);
    ASSERT_EQ(dref.has_value(), d.size() == 509 && starts_with(d, "DREF") && zero_after_tag);
    if (dref) {
        ASSERT_LE(dref->path.size(), 500U);
        ASSERT_FALSE(has_zero(dref->path));
    }

    const auto cmnd = decode_cmnd(d);
    // A command may be any length, but its text can never be longer than the body and holds no
    // zero.
    ASSERT_EQ(cmnd.has_value(), starts_with(d, "CMND") && zero_after_tag);
    if (cmnd) {
        ASSERT_LE(cmnd->size(), body);
        ASSERT_FALSE(has_zero(*cmnd));
    }
}

// Each datagram lives in an allocation of exactly its size, so a read past its end is caught
// by the sanitizer build.
void check_exact_copy(const Bytes& bytes) {
    // A vector may have spare capacity past its size, so a read beyond the datagram could go
    // unnoticed there; this allocation has none.
    const std::unique_ptr<std::byte[]> copy(new std::byte[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    check_decoders(std::span<const std::byte>(copy.get(), bytes.size()));
}

TEST(DecoderFuzz, RandomDatagramsNeverCrashOrOverread) {
    std::mt19937_64 rng(0x4b564e);  // fixed: a failure must be repeatable
    const std::string_view tags[] = {"RREF", "DATA", "DREF", "CMND"};
    Bytes datagram;
    // An ASSERT inside a helper only leaves the helper, so the loop checks for a fatal failure
    // itself to stop at the first one.
    for (int i = 0; i < 200000 && !testing::Test::HasFatalFailure(); ++i) {
        // Mostly short datagrams, where the edges are, but up to 2000 bytes.
        const std::size_t size = (rng() % 2 == 0) ? rng() % 64 : rng() % 2001;
        datagram.resize(size);
        // Each random 64-bit word fills up to eight bytes, lowest byte first.
        for (std::size_t at = 0; at < size; at += 8) {
            const std::uint64_t word = rng();
            for (std::size_t k = 0; k < 8 && at + k < size; ++k) {
                datagram[at + k] = static_cast<std::byte>(word >> (8 * k));
            }
        }
        // Give most of them a real tag so the decoders get past the first check.
        if (rng() % 4 != 0) {
            const std::string_view tag = tags[rng() % 4];
            // Datagrams shorter than four bytes get only part of the tag.
            for (std::size_t k = 0; k < 4 && k < size; ++k) {
                datagram[k] = static_cast<std::byte>(tag[k]);
            }
            // Half of the tagged datagrams get the zero fifth byte the fixed-size and CMND
            // decoders require.
            if (size > 4 && rng() % 2 == 0) {
                datagram[4] = std::byte{0};
            }
        }
        if (rng() % 16 == 0) {  // exact sizes of the fixed packets
            // Growing to 413 or 509 pads with zeros, so these reach the size checks of the
            // subscription and DREF decoders.
            datagram.resize(rng() % 2 == 0 ? 413 : 509);
        }
        check_exact_copy(datagram);
    }
}

TEST(DecoderFuzz, MutatedValidPacketsNeverCrashOrOverread) {
    // Seeds of each kind, including paths that fill their whole field, so mutations start from
    // accepted packets.
    const Bytes seeds[] = {
        encode_rref_subscription(7, 30, "sim/flightmodel/position/latitude"),
        encode_rref_subscription(1, 60, long_path(400)),
        encode_dref_write("sim/cockpit2/autopilot/altitude_dial_ft", 1.0F),
        encode_dref_write(long_path(500), -1.0F),
        encode_cmnd("sim/operation/pause_toggle"),
        text_bytes("RREF,") + record(1, 1.0F) + record(2, 2.0F) + record(3, 3.0F),
        text_bytes("DATA*") + data_row(108, {1, 2, 3, 4, 5, 6, 7, 8}),
    };
    // A fixed seed, so each run repeats the same mutations.
    std::mt19937_64 rng(20260228);
    for (int i = 0; i < 50000 && !testing::Test::HasFatalFailure(); ++i) {
        Bytes d = seeds[rng() % std::size(seeds)];
        const int mutations = 1 + static_cast<int>(rng() % 4);
        for (int m = 0; m < mutations; ++m) {
            switch (rng() % 4) {
                case 0:  // flip a byte
                    if (!d.empty()) {
                        d[rng() % d.size()] = static_cast<std::byte>(rng());
                    }
                    break;
                case 1:  // cut
                    // Cuts to a random shorter length, possibly zero.
                    d.resize(d.empty() ? 0 : rng() % d.size());
                    break;
                case 2:  // grow
                    // Adds up to 39 bytes, all of one random value.
                    d.resize(d.size() + rng() % 40, static_cast<std::byte>(rng()));
                    break;
                default:  // clear a zero byte to run text past its field
                    for (auto& b : d) {
                        if (b == std::byte{0} && rng() % 2 == 0) {
                            b = std::byte{'z'};
                        }
                    }
                    break;
            }
        }
        check_exact_copy(d);
    }
}

}  // namespace
}  // namespace korvane
