// The fan-out on a running server: real WebSocket clients, UDP registration and clean-up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/server_harness.hpp"
#include "support/ws_test_client.hpp"
#include "texture/fake_bridge.hpp"
#include "texture/frame_fanout.hpp"
#include "texture/kvn_receiver.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using test::ServerHarness;
using test::WsTestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One leading byte holds the window id, then size payload bytes of seed plus thirteen times the
// index, wrapped to a byte; with size 0 the frame is just the id byte, a heartbeat.
TextureFrame make_frame(int window, std::size_t size, std::uint8_t seed) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size + 1);
    (*bytes)[0] = static_cast<std::uint8_t>(window);
    for (std::size_t i = 1; i < bytes->size(); ++i) {
        (*bytes)[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return TextureFrame{std::move(bytes), window};
}

std::string as_message(const TextureFrame& frame) {
    // A binary WebSocket message is expected to carry the frame bytes including the leading id
    // byte.
    return {frame.bytes->begin(), frame.bytes->end()};
}

// The next binary message (JSON text starts with "{" and is skipped).
std::optional<std::string> next_binary(WsTestClient& client) {
    for (int i = 0; i < 100; ++i) {
        auto message = client.next_message();
        if (!message) {
            return std::nullopt;
        }
        // An empty message also counts as binary; only text starting with a brace is skipped, and
        // the search gives up after 100 messages.
        if (message->empty() || (*message)[0] != '{') {
            return message;
        }
    }
    return std::nullopt;
}

// Runs a real server through ServerHarness and keeps a loopback UDP socket, tablet, that plays a
// client's datagram receiver.
class FanoutOnServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness.wait_started());
        fanout = make_server_fanout(*harness.server);
        // The large receive buffer leaves room for several datagrams to queue before the test
        // reads them, and the socket gets a five-second receive time-out.
        tablet.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        timeval limit{5, 0};
        ::setsockopt(tablet.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Connects a client and returns the server's side of it.
    ClientPtr connect(WsTestClient& client) {
        // The server lists a session in CONNECTED_CLIENTS once it is accepted; each round reads
        // with a 5 ms wait and then looks for a session not yet in known.
        EXPECT_TRUE(client.connect(harness.ws_port()));
        for (int i = 0; i < 500; ++i) {
            client.next_message(5ms);
            auto clients = harness.state.clients.with(
                [](const ClientRegistry& c) { return c.CONNECTED_CLIENTS; });
            for (const auto& c : clients) {
                // known grows with every call, so each call returns a session no earlier call
                // returned, or nullptr when none appears within 500 rounds.
                if (known.insert(c).second) {
                    return c;
                }
            }
        }
        return nullptr;
    }
    void subscribe(const ClientPtr& client, int window) {
        harness.on_loop([&] {
            // Both the subscriber set and REQUESTED_WINDOWS are filled, since frames of windows
            // nobody requested are dropped before sending.
            harness.state.clients.with([&](ClientRegistry& c) {
                c.WINDOW_SUBSCRIBERS[window].insert(client);
                c.REQUESTED_WINDOWS.insert(window);
            });
        });
    }
    std::optional<UdpTextureTarget> registration(const ClientPtr& client) {
        // Returns a copy of the client's UDP target taken under the registry lock, or nothing when
        // the client is not registered.
        return harness.state.clients.with(
            [&](ClientRegistry& c) -> std::optional<UdpTextureTarget> {
                const auto it = c.UDP_TEXTURE_CLIENTS.find(client);
                if (it == c.UDP_TEXTURE_CLIENTS.end()) {
                    return std::nullopt;
                }
                return it->second;
            });
    }
    // Frames are handed in as the bridge reader thread would, spaced past the rate limit.
    void deliver(const TextureFrame& frame) {
        // The 100 ms step is far above the limiter's minimum gap of about 12.7 ms, so every
        // delivered frame passes it.
        now += 100ms;
        fanout->frame_callback(frame, now);
    }
    std::uint16_t tablet_port() const { return tablet.local_endpoint().port(); }

    // The callback registers the fan-out commands, among them udp_texture_register and
    // udp_texture_unregister, which the tests send as JSON text.
    ServerHarness harness{{}, [](Server& server) { register_fanout_commands(server); }};
    std::shared_ptr<FrameFanout> fanout;
    asio::io_context io;
    asio::ip::udp::socket tablet{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::set<ClientPtr> known;
    // Starts at the real clock and moves forward only through deliver.
    Clock::time_point now = Clock::now();
};

TEST_F(FanoutOnServer, EverySubscriberGetsIdByteAndExactPayload) {
    WsTestClient first;
    WsTestClient second;
    WsTestClient elsewhere;
    // Two sessions on window 3 and one on window 4, which must see none of window 3's frames.
    const ClientPtr a = connect(first);
    const ClientPtr b = connect(second);
    const ClientPtr c = connect(elsewhere);
    subscribe(a, 3);
    subscribe(b, 3);
    subscribe(c, 4);
    const TextureFrame image = make_frame(3, 300'000, 1);
    // A zero-length payload gives a one-byte frame, so window 3's subscribers receive just the id
    // byte 0x03.
    const TextureFrame heartbeat = make_frame(3, 0, 0);
    const TextureFrame other = make_frame(4, 10, 2);
    // One at a time: a newer frame of a window replaces one still waiting for a client.
    deliver(image);
    for (WsTestClient* client : {&first, &second}) {
        EXPECT_TRUE(next_binary(*client) == as_message(image));
    }
    deliver(heartbeat);
    // Each client reads its next binary message, so a frame of the wrong window reaching a client
    // would show up as a mismatch.
    deliver(other);
    for (WsTestClient* client : {&first, &second}) {
        EXPECT_EQ(next_binary(*client), std::string(1, '\x03'));
    }
    EXPECT_EQ(next_binary(elsewhere), as_message(other));
}

TEST_F(FanoutOnServer, RegisteredClientGetsDatagramsInsteadOfBinaryMessages) {
    WsTestClient client;
    const ClientPtr session = connect(client);
    subscribe(session, 5);
    // The tablet socket's port is sent; the host in the logged line is the WebSocket peer address
    // 127.0.0.1.
    client.send_text(
        nlohmann::json{{"command", "udp_texture_register"}, {"port", tablet_port()}}.dump());
    const std::string registered =
        "[UDP-Tex] REGISTERED new client 127.0.0.1:" + std::to_string(tablet_port());
    ASSERT_TRUE(harness.wait_for_line(registered));
    EXPECT_TRUE(harness.has_line("[UDP-Tex] Total active UDP clients: 1"));

    const TextureFrame by_udp = make_frame(5, 3000, 7);
    deliver(by_udp);
    std::vector<std::uint8_t> joined;
    // A 3000-byte payload needs three datagrams of at most 1400 bytes: byte 2 is the chunk index,
    // byte 3 the chunk count, byte 4 the window id, and the payload starts at byte 6.
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, 2048> buffer{};
        const std::size_t n = tablet.receive(asio::buffer(buffer));
        ASSERT_LE(n, 1400U);
        EXPECT_EQ(buffer[2], i);
        EXPECT_EQ(buffer[3], 3);
        EXPECT_EQ(buffer[4], 5);
        // Chunk payloads are joined in arrival order and must rebuild the frame without its id
        // byte.
        joined.insert(joined.end(), buffer.begin() + 6, buffer.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(joined, std::vector<std::uint8_t>(by_udp.bytes->begin() + 1, by_udp.bytes->end()));
    // This log line is written for the first UDP frame only.
    EXPECT_TRUE(harness.has_line("[UDP-Tex] First frame sent via UDP (win=5, 3000B, 1 client(s))"));

    client.send_text(R"({"command": "udp_texture_unregister"})");
    ASSERT_TRUE(harness.wait_for_line("[UDP-Tex] Unregistered client 127.0.0.1:" +
                                      std::to_string(tablet_port())));
    const TextureFrame by_ws = make_frame(5, 100, 9);
    deliver(by_ws);
    // Had the UDP frame also gone by WebSocket it would come first.
    EXPECT_EQ(next_binary(client), as_message(by_ws));
}

TEST_F(FanoutOnServer, RegistrationPortsAndRepeats) {
    WsTestClient client;
    const ClientPtr session = connect(client);
    // Cases run in order, each starting from the registration the one before left behind.
    struct Case {
        nlohmann::json message;
        std::optional<std::uint16_t> port;  // the registration afterwards
        std::string line;
    };
    // Without a port the registration uses 49007; a numeric string is accepted and, as the client
    // is already registered, logged as re-registration. Ports 0 and 70000 are rejected and a
    // non-numeric string raises a command error, all keeping 49010. The second unregister finds
    // nothing registered.
    const Case cases[] = {
        {{{"command", "udp_texture_register"}},
         49007,
         "[UDP-Tex] REGISTERED new client 127.0.0.1:49007"},
        {{{"command", "udp_texture_register"}, {"port", "49010"}},
         49010,
         "[UDP-Tex] RE-REGISTERED client 127.0.0.1:49010 (reconnection)"},
        {{{"command", "udp_texture_register"}, {"port", 0}},
         49010,
         "[UDP-Tex] Rejected registration of 127.0.0.1 with port 0"},
        {{{"command", "udp_texture_register"}, {"port", 70000}},
         49010,
         "[UDP-Tex] Rejected registration of 127.0.0.1 with port 70000"},
        {{{"command", "udp_texture_register"}, {"port", "abc"}},
         49010,
         "Error processing command: \"port\" must be an integer"},
        {{{"command", "udp_texture_unregister"}},
         std::nullopt,
         "[UDP-Tex] Unregistered client 127.0.0.1:49010"},
        {{{"command", "udp_texture_unregister"}},
         std::nullopt,
         "[UDP-Tex] Unregister called but client was not registered"},
    };
    for (const Case& c : cases) {
        client.send_text(c.message.dump());
        ASSERT_TRUE(harness.wait_for_line(c.line)) << c.message.dump();
        const auto target = registration(session);
        // Compares the stored port, or its absence, with what the case expects.
        EXPECT_EQ(target ? std::optional<std::uint16_t>(target->port) : std::nullopt, c.port)
            << c.message.dump();
    }
}

TEST_F(FanoutOnServer, DisconnectRemovesRegistrationAndSubscriptions) {
    WsTestClient staying;
    const ClientPtr stays = connect(staying);
    // The staying client shares window 1 with the leaving one, so clean-up must remove only the
    // leaving session.
    subscribe(stays, 1);
    {
        WsTestClient leaving;
        const ClientPtr leaves = connect(leaving);
        subscribe(leaves, 1);
        subscribe(leaves, 2);
        leaving.send_text(
            nlohmann::json{{"command", "udp_texture_register"}, {"port", tablet_port()}}.dump());
        ASSERT_TRUE(harness.wait_for_line("[UDP-Tex] Total active UDP clients: 1"));
        // Closing the WebSocket ends the session; the server then removes its UDP registration and
        // subscriptions, logging the Cleanup line awaited below.
        leaving.close();
    }
    ASSERT_TRUE(harness.wait_for_line("[UDP-Tex] Cleanup: removed 127.0.0.1:" +
                                      std::to_string(tablet_port())));
    const auto registry = harness.state.clients.copy();
    EXPECT_TRUE(registry.UDP_TEXTURE_CLIENTS.empty());
    // Window 2 had only the leaving subscriber and is no longer requested; window 1 stays for the
    // remaining client.
    EXPECT_EQ(registry.REQUESTED_WINDOWS, (std::set<int>{1}));
    EXPECT_EQ(registry.WINDOW_SUBSCRIBERS.at(1), (std::set<ClientPtr>{stays}));
    // Frames keep reaching the one who stayed.
    const TextureFrame frame = make_frame(1, 50, 3);
    deliver(frame);
    EXPECT_EQ(next_binary(staying), as_message(frame));
}

TEST_F(FanoutOnServer, BridgeLinkFeedsWindowListAndFramesToClients) {
    test::FakeBridge bridge;
    KVNReceiverOptions options;
    // The running check always reports true, and the 20 ms poll and reconnect pauses keep the link
    // from waiting long between attempts.
    options.xplane_running = [] { return true; };
    options.xplane_poll = 20ms;
    options.reconnect_pause = 20ms;
    KVNReceiver link(harness.state, "127.0.0.1", bridge.port(), options);
    attach_fanout(link, fanout);
    WsTestClient client;
    const ClientPtr session = connect(client);
    subscribe(session, 2);
    link.start(fanout->handler());
    // After start the receiver connects to the fake bridge's loopback port; accept waits up to
    // five seconds for it.
    ASSERT_TRUE(bridge.accept());
    bridge::BridgeHeader header;
    header.aircraft = "E175_XCrafts";
    // One window, id 2, the one the client subscribed to.
    header.windows = {bridge::WindowInfo{2, "PFD", 0, 0, 100, 100}};
    ASSERT_TRUE(bridge.send_header(header));
    // The window list reaches every client with the layout type the name implies.
    std::optional<nlohmann::json> windows;
    // Other JSON messages may come first, so up to 100 are read until the window list appears.
    for (int i = 0; i < 100 && !windows; ++i) {
        const auto message = client.next_message();
        ASSERT_TRUE(message);
        const auto parsed = nlohmann::json::parse(*message, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "xtexture_windows") {
            windows = parsed;
        }
    }
    ASSERT_TRUE(windows);
    // Window ids become string keys in the data object.
    EXPECT_EQ((*windows)["data"], (nlohmann::json{{"2", "PFD"}}));
    EXPECT_EQ((*windows)["aircraft_type"], "eJet-XCrafts");

    // A packet with id 2 and a 10-byte payload; the client receives the payload behind the id byte
    // 0x02.
    ASSERT_TRUE(bridge.send(test::FakeBridge::packet(2, "webp-bytes")));
    EXPECT_EQ(next_binary(client), std::string("\x02webp-bytes"));
    link.stop();
}

}  // namespace
}  // namespace korvane
