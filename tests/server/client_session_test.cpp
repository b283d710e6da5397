// Texture frames through a client's connection: per-window slots next to the JSON queue.
#include "server/client_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/server_harness.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using test::ServerHarness;
using namespace std::chrono_literals;

TextureFrame make_frame(int window, std::size_t size, std::uint8_t fill) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size + 1, fill);
    (*bytes)[0] = static_cast<std::uint8_t>(window);
    return TextureFrame{std::move(bytes), window};
}

std::string as_message(const TextureFrame& frame) {
    return {frame.bytes->begin(), frame.bytes->end()};
}

// A blocking client whose receive buffer can be made tiny, so that it stalls the server's
// writes for real while it does not read. Reads give up after a few seconds instead of hanging.
class RawClient {
  public:
    RawClient(std::uint16_t port, int receive_buffer) : ws_(io_) {
        auto& socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) {
            socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1", "/");
        ws_.read_message_max(64 * 1024 * 1024);
    }
    // The next binary message, skipping JSON; empty on error or time-out.
    std::optional<std::string> next_binary() {
        for (;;) {
            auto [text, binary] = next();
            if (!text) {
                return std::nullopt;
            }
            if (binary) {
                return text;
            }
        }
    }
    // The next message and whether it was binary.
    std::pair<std::optional<std::string>, bool> next() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            return {std::nullopt, false};
        }
        return {beast::buffers_to_string(buffer.data()), ws_.got_binary()};
    }

  private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

class SessionFrames : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(harness.wait_started()); }

    // The server's side of the most recently connected client.
    ClientPtr wait_for_session(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            auto clients = harness.state.clients.with(
                [](const ClientRegistry& c) { return c.CONNECTED_CLIENTS; });
            if (clients.size() >= count) {
                for (const auto& c : clients) {
                    if (!known_.contains(c)) {
                        known_.insert(c);
                        return c;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    FrameOffer offer(const ClientPtr& client, const TextureFrame& frame) {
        FrameOffer result{};
        harness.on_loop([&] { result = client->offer_frame(frame); });
        return result;
    }
    // A write counts as in progress until the loop has seen it complete, which may be just
    // after the client read it: offers in that moment are dropped, so retry a little.
    FrameOffer offer_when_idle(const ClientPtr& client, const TextureFrame& frame) {
        FrameOffer result = offer(client, frame);
        for (int tries = 0; tries < 100 && result == FrameOffer::dropped; ++tries) {
            std::this_thread::sleep_for(1ms);
            result = offer(client, frame);
        }
        return result;
    }

    ServerHarness harness{[](ServerConfig& config, ServerHooks&) {
        config.status_interval = 1h;  // only what the test sends
    }};
    std::set<ClientPtr> known_;
};

TEST_F(SessionFrames, WaitingFrameIsReplacedByNewerOneOfItsWindowOnly) {
    RawClient client(harness.ws_port(), 0);
    const ClientPtr session = wait_for_session(1);
    ASSERT_TRUE(session);
    const TextureFrame first = make_frame(1, 1000, 0x11);
    const TextureFrame newer = make_frame(1, 1000, 0x22);
    const TextureFrame other = make_frame(2, 1000, 0x33);
    std::vector<FrameOffer> results;
    // All offered before the writer gets a turn, so the first is still waiting.
    harness.on_loop([&] {
        results = {session->offer_frame(first), session->offer_frame(newer),
                   session->offer_frame(other)};
    });
    EXPECT_EQ(results, (std::vector<FrameOffer>{FrameOffer::queued, FrameOffer::replaced,
                                                FrameOffer::queued}));
    EXPECT_EQ(client.next_binary(), as_message(newer));
    EXPECT_EQ(client.next_binary(), as_message(other));
    std::size_t dropped = 0;
    harness.on_loop([&] { dropped = session->dropped_frames(); });
    EXPECT_EQ(dropped, 1U);  // the replaced one
    const TextureFrame later = make_frame(1, 10, 0x44);
    ASSERT_EQ(offer_when_idle(session, later), FrameOffer::queued);
    EXPECT_EQ(client.next_binary(), as_message(later));
}

TEST_F(SessionFrames, JsonMessagesAreNeitherDroppedNorReorderedByFrames) {
    RawClient client(harness.ws_port(), 0);
    const ClientPtr session = wait_for_session(1);
    ASSERT_TRUE(session);
    constexpr int kMessages = 300;  // more than the JSON queue holds: senders wait for room
    std::atomic<bool> done{false};
    asio::co_spawn(
        harness.loop,
        [&]() -> asio::awaitable<void> {
            for (int k = 0; k < kMessages; ++k) {
                session->offer_frame(make_frame(k % 3, 5000, static_cast<std::uint8_t>(k)));
                auto text = std::make_shared<const std::string>(
                    nlohmann::json{{"type", "seq"}, {"k", k}}.dump());
                co_await session->send_text(text, std::nullopt);
            }
            done = true;
        },
        asio::detached);
    int expected = 0;
    int frames = 0;
    while (expected < kMessages) {
        auto [text, binary] = client.next();
        ASSERT_TRUE(text) << "stopped after " << expected;
        if (binary) {
            ++frames;
            continue;
        }
        const auto message = nlohmann::json::parse(*text);
        if (message.value("type", "") == "seq") {
            ASSERT_EQ(message["k"], expected);
            ++expected;
        }
    }
    EXPECT_GT(frames, 0);
}

TEST_F(SessionFrames, StalledClientLosesFramesWithoutHoldingBackOthers) {
    RawClient stalled(harness.ws_port(), 4096);
    const ClientPtr slow = wait_for_session(1);
    RawClient healthy(harness.ws_port(), 0);
    const ClientPtr fast = wait_for_session(2);
    ASSERT_TRUE(slow && fast);

    // Far more than the socket buffers hold: its write stays in progress.
    const TextureFrame huge = make_frame(1, 12 * 1024 * 1024, 0x5A);
    ASSERT_EQ(offer(slow, huge), FrameOffer::queued);
    FrameOffer next = FrameOffer::queued;
    for (int i = 0; i < 500 && next != FrameOffer::dropped; ++i) {
        // Waits (boundedly) for the writer to take the frame; replacing it would be wrong.
        std::this_thread::sleep_for(5ms);
        FrameOffer result{};
        harness.on_loop([&] {
            // Replacing a frame that is already being written must not happen: only "dropped"
            // (write in progress) or "replaced" (still waiting) are possible answers here.
            result = slow->offer_frame(huge);
        });
        next = result;
    }
    ASSERT_EQ(next, FrameOffer::dropped);
    const std::size_t dropped_before = slow->dropped_frames();
    EXPECT_EQ(offer(slow, make_frame(1, 100, 0x01)), FrameOffer::dropped);
    const TextureFrame second_window = make_frame(2, 100, 0x02);
    EXPECT_EQ(offer(slow, second_window), FrameOffer::queued);

    // The healthy client is served, frame after frame.
    for (std::uint8_t i = 0; i < 5; ++i) {
        const TextureFrame frame = make_frame(1, 200'000, i);
        ASSERT_EQ(offer_when_idle(fast, frame), FrameOffer::queued);
        EXPECT_EQ(healthy.next_binary(), as_message(frame));
    }

    // Once the slow client reads again, the write that was in progress arrives whole.
    EXPECT_EQ(stalled.next_binary(), as_message(huge));
    EXPECT_EQ(stalled.next_binary(), as_message(second_window));
    EXPECT_EQ(slow->dropped_frames(), dropped_before + 1);
    EXPECT_TRUE(slow->is_open());
}

}  // namespace
}  // namespace korvane
