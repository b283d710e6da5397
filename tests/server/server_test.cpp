/*
 * Exercises the server's WebSocket side end to end. It covers the greeting and status cycle,
 * status contents per simulator state, malformed input, per-client command order, cleanup on
 * disconnect and of zombie registrations, broadcasts past a stalled reader, size, handshake and
 * ping limits, and the worker pool's thread hop. Each test starts a ServerHarness, connects
 * WsTestClient instances or raw sockets to its WebSocket port, and checks replies, log lines and
 * the ClientRegistry. State that handlers change is read through harness.on_loop, which runs the
 * check on the server's loop thread, the same thread the handlers run on.
 */
#include "server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/async.hpp"
#include "server/client_session.hpp"
#include "support/server_harness.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::ServerHarness;
using test::WsTestClient;
using namespace std::chrono_literals;

// Returns a null json when next_message yields nothing, so callers can treat null as "no message".
json next_json(WsTestClient& client) {
    auto message = client.next_message();
    return message ? json::parse(*message) : json();
}

// Reads until a status message arrives (skipping anything else) and returns it.
json next_status(WsTestClient& client) {
    // At most 50 non-status messages are skipped. A closed connection and a run of 50 other
    // messages both give null.
    for (int i = 0; i < 50; ++i) {
        const json message = next_json(client);
        if (message.is_null() || message.contains("status")) {
            return message;
        }
    }
    return json();
}

TEST(ClientSessions, GreetingComesFirstThenStatusEveryCycle) {
    ServerHarness harness;
    ASSERT_TRUE(harness.wait_started());
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.ws_port()));
    // The greeting comes before anything else. The two identical status messages after it show
    // that status repeats every cycle.
    EXPECT_EQ(next_json(client), (json{{"type", "server_version"}, {"version", "2026.02.28.40"}}));
    EXPECT_EQ(next_json(client), (json{{"status", "waiting_for_sim"}}));
    EXPECT_EQ(next_json(client), (json{{"status", "waiting_for_sim"}}));
    EXPECT_TRUE(harness.has_line("WebSocket Server started on port"));
    EXPECT_TRUE(harness.has_line("New client connected"));
    EXPECT_EQ(harness.state.client_count(), 1U);
}

TEST(ClientSessions, StatusFollowsTheSimulatorsAndWebFmc) {
    struct Case {
        bool xplane;
        bool msfs;
        bool simconnect;
        bool webfmc;
        json expected;
    };
    // MSFS running without SimConnect gives "error". SimConnect alone with no simulator running
    // still waits. webfmc_ip appears only while detection is set.
    const std::vector<Case> cases = {
        {true, false, false, false, {{"status", "connected"}}},
        {false, true, true, false, {{"status", "connected"}}},
        {false, true, false, false, {{"status", "error"}}},
        {true, true, false, true, {{"status", "connected"}, {"webfmc_ip", "127.0.0.1"}}},
        {false, false, true, false, {{"status", "waiting_for_sim"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        ServerHarness harness([&](ServerConfig&, ServerHooks& hooks) {
            hooks.xplane_running = [x = c.xplane] { return x; };
            hooks.msfs_running = [m = c.msfs] { return m; };
            hooks.simconnect_available = [s = c.simconnect] { return s; };
        });
        // Set before start, so the very first status already carries the WebFMC address.
        if (c.webfmc) {
            harness.state.WEBFMC_IP.set("127.0.0.1");
            harness.state.WEBFMC_DETECTED = true;
        }
        ASSERT_TRUE(harness.wait_started());
        WsTestClient client;
        ASSERT_TRUE(client.connect(harness.ws_port()));
        EXPECT_EQ(next_status(client), c.expected);
        // The status object has no "type": clients tell it apart by that.
        harness.state.WEBFMC_DETECTED = false;
        // Clearing the flag drops the field from the next status cycle.
        EXPECT_FALSE(next_status(client).contains("webfmc_ip"));
    }
}

TEST(ClientSessions, BadMessagesCostOneLineAndKeepTheConnection) {
    std::vector<std::string> seen;
    ServerHarness harness({}, [&](Server& server) {
        server.dispatcher().COMMAND_HANDLERS["echo"] =
            [&](const json& message, const ClientPtr&, CommandContext&) -> asio::awaitable<void> {
            seen.push_back(message.value("n", std::string("?")));
            if (message.value("fail", false)) {
                throw std::runtime_error("handler broke");
            }
            co_return;
        };
    });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.ws_port()));
    next_json(client);  // greeting

    client.send_text("not json at all");
    // The length is given explicitly because the literal holds a NUL byte, which would otherwise
    // end the string early.
    client.send_binary(std::string("\x00\xff\xfe garbage", 12));
    client.send_text("[1, 2, 3]");
    client.send_text("42");
    client.send_text(R"({"no_command": true})");
    client.send_text(R"({"command": 7})");
    client.send_text(R"({"command": "no_such_command"})");
    // Only the two echo commands reach the handler. The handler's throw is one of the four error
    // lines counted below.
    client.send_text(R"({"command": "echo", "n": "1", "fail": true})");
    client.send_binary(R"({"command": "echo", "n": "2"})");  // binary is parsed like text
    // Commands run in order, so the log line of the last echo means every earlier message has been
    // handled.
    ASSERT_TRUE(
        harness.wait_for_line("Received App Command: echo, payload keys: ['command', 'n']"));

    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(harness.count_lines("Error processing command: "), 4U);
    EXPECT_TRUE(harness.has_line("Error processing command: handler broke"));
    EXPECT_TRUE(harness.has_line(
        "DEBUG: Received App Command: echo, payload keys: ['command', 'n', 'fail']"));
    // After all the bad input the connection still receives status.
    EXPECT_FALSE(next_status(client).is_null());  // still connected and served
}

TEST(ClientSessions, CommandsOfOneClientRunStrictlyInOrder) {
    std::vector<int> order;
    ServerHarness harness({}, [&](Server& server) {
        server.dispatcher().COMMAND_HANDLERS["slow"] =
            [&](const json& message, const ClientPtr&, CommandContext&) -> asio::awaitable<void> {
            const int n = message.at("n").get<int>();
            // Earlier commands wait longer: only strict ordering keeps the sequence.
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(50 - 10 * n));
            co_await timer.async_wait(asio::use_awaitable);
            order.push_back(n);
        };
    });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.ws_port()));
    for (int n = 0; n < 4; ++n) {
        client.send_text(json{{"command", "slow"}, {"n", n}}.dump());
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t size = 0;
        // order is filled by handlers on the loop thread, so its size is read there as well.
        harness.on_loop([&] { size = order.size(); });
        if (size == 4) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    harness.on_loop([&] { EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3})); });
}

TEST(ClientSessions, DisconnectRemovesEveryRegistrationOfTheClient) {
    std::vector<std::pair<bool, bool>> releases;
    ServerHarness harness(
        [&](ServerConfig&, ServerHooks& hooks) {
            // Records the two flags from each release, so the test can check that the release
            // happens only once and when it happens.
            hooks.release_texture_link = [&](bool no_client, bool no_window) {
                releases.emplace_back(no_client, no_window);
            };
        },
        [&](Server& server) {
            server.dispatcher().COMMAND_HANDLERS["subscribe"] =
                [&server](const json& message, const ClientPtr& client,
                          CommandContext&) -> asio::awaitable<void> {
                const int win = message.at("win").get<int>();
                server.state().clients.with([&](ClientRegistry& c) {
                    c.WINDOW_SUBSCRIBERS[win].insert(client);
                    c.REQUESTED_WINDOWS.insert(win);
                    // Registers the client for UDP textures at its own address on port 49007.
                    c.UDP_TEXTURE_CLIENTS[client] = {client->remote_address(), 49007};
                });
                co_return;
            };
        });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient leaving;
    WsTestClient staying;
    ASSERT_TRUE(leaving.connect(harness.ws_port()));
    ASSERT_TRUE(staying.connect(harness.ws_port()));
    leaving.send_text(R"({"command": "subscribe", "win": 1})");
    leaving.send_text(R"({"command": "subscribe", "win": 2})");
    staying.send_text(R"({"command": "subscribe", "win": 2})");
    ASSERT_TRUE(harness.wait_for_line("payload keys"));
    // Waiting for the first log line is not enough, because all three subscriptions must be in
    // before one client leaves.
    while (harness.count_lines("Received App Command: subscribe") < 3) {
        std::this_thread::sleep_for(5ms);
    }
    leaving.close();
    ASSERT_TRUE(harness.wait_for_line("Client disconnected, cleaning up..."));
    // Only the leaving client's UDP entry is removed. The staying client uses the same address and
    // port but keeps its own entry.
    ASSERT_TRUE(harness.wait_for_line("[UDP-Tex] Cleanup: removed 127.0.0.1:49007"));

    harness.on_loop([&] {
        harness.state.clients.with([&](ClientRegistry& c) {
            EXPECT_EQ(c.CONNECTED_CLIENTS.size(), 1U);
            EXPECT_EQ(c.UDP_TEXTURE_CLIENTS.size(), 1U);
            EXPECT_EQ(c.REQUESTED_WINDOWS, (std::set<int>{2}));
            EXPECT_FALSE(c.WINDOW_SUBSCRIBERS.contains(1));
            EXPECT_EQ(c.WINDOW_SUBSCRIBERS.at(2).size(), 1U);
        });
        EXPECT_TRUE(releases.empty());  // someone still watches window 2
    });

    staying.close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (harness.count_lines("Client disconnected") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(harness.count_lines("Client disconnected, cleaning up..."), 2U);
    harness.on_loop([&] {
        // Exactly one release, when the last watcher leaves, with both flags true.
        EXPECT_EQ(releases, (std::vector<std::pair<bool, bool>>{{true, true}}));
        harness.state.clients.with([](ClientRegistry& c) {
            EXPECT_TRUE(c.CONNECTED_CLIENTS.empty());
            EXPECT_TRUE(c.WINDOW_SUBSCRIBERS.empty());
            EXPECT_TRUE(c.REQUESTED_WINDOWS.empty());
        });
    });
}

TEST(ClientSessions, ZombieRegistrationsAreSweptWithTheirLines) {
    ServerHarness harness;
    ASSERT_TRUE(harness.wait_started());
    harness.on_loop([&] {
        // The ghost session sits on an unconnected socket and is never in CONNECTED_CLIENTS, so
        // its registrations count as zombies.
        auto ghost =
            std::make_shared<ClientSession>(asio::ip::tcp::socket(harness.loop), SessionLimits{});
        harness.state.clients.with([&](ClientRegistry& c) {
            c.UDP_TEXTURE_CLIENTS[ghost] = {"192.168.1.20", 49007};
            c.WINDOW_SUBSCRIBERS[3].insert(ghost);
            c.REQUESTED_WINDOWS = {3};
        });
        harness.server->cleanup_zombie_clients();
        harness.server->cleanup_zombie_clients();  // nothing left: silent
    });
    EXPECT_EQ(harness.count_lines("[Cleanup] Removed zombie UDP client 192.168.1.20:49007"), 1U);
    EXPECT_TRUE(harness.has_line("[Cleanup] Removed zombie subscription: win_id=3"));
    EXPECT_TRUE(harness.has_line("[Cleanup] Removed empty window subscription set: win_id=3"));
    EXPECT_TRUE(harness.has_line("[Cleanup] Total active clients: 0"));
    EXPECT_TRUE(harness.has_line("[Cleanup] Total UDP clients: 0"));
    // The summary is printed only by the sweep that removed something, so it appears once.
    EXPECT_EQ(harness.count_lines("[Cleanup] Requested windows: {}"), 1U);
}

// A client that completes the handshake and then never reads: its queue fills, broadcasts skip
// it after the time-out, everybody else still gets every message in order.
TEST(Broadcasts, StalledClientIsSkippedBoundedAndKeptWhileOthersGetEverything) {
    ServerHarness harness([](ServerConfig& config, ServerHooks&) {
        config.status_interval = 1h;  // only our broadcasts
        config.broadcast_timeout = 100ms;
        // Each session queues at most eight messages. The stalled client hits this quickly.
        config.session.send_queue_limit = 8;
    });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient stalled;
    ASSERT_TRUE(stalled.connect(harness.ws_port()));
    WsTestClient reader;
    ASSERT_TRUE(reader.connect(harness.ws_port()));
    next_json(reader);
    while (harness.state.client_count() < 2) {
        std::this_thread::sleep_for(5ms);
    }

    // 256 KiB of padding per message fills the socket buffers fast, so the stalled client's queue
    // reaches its limit.
    const std::string big(256 * 1024, 'x');
    constexpr int kMessages = 60;
    // The reader drains on its own thread. Otherwise it would stall too and the broadcasts would
    // time out for it as well.
    std::thread reading([&] {
        for (int i = 0; i < kMessages; ++i) {
            auto m = reader.next_message(10s);
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(json::parse(*m).at("seq").get<int>(), i);
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        // Each broadcast completes before the next starts, so seq values reach the reader in order
        // 0 to 59.
        std::promise<void> sent;
        asio::co_spawn(harness.loop,
                       harness.server->broadcast_to_clients(json{{"seq", i}, {"pad", big}}.dump()),
                       [&](std::exception_ptr) { sent.set_value(); });
        sent.get_future().wait();
    }
    reading.join();

    // The 100 ms time-out is reported as 0.1s.
    EXPECT_TRUE(
        harness.has_line("Warning: JSON broadcast timed out for a client (0.1s). Skipping."));
    harness.on_loop([&] {
        harness.state.clients.with([&](ClientRegistry& c) {
            EXPECT_EQ(c.CONNECTED_CLIENTS.size(), 2U);  // a slow tablet is not thrown out
            for (const auto& client : c.CONNECTED_CLIENTS) {
                EXPECT_LE(client->queued_messages(), 8U);
            }
        });
    });
    EXPECT_FALSE(harness.has_line("Client removed (broadcast failure)"));
}

TEST(ClientSessions, OversizedMessageEndsOnlyThatConnection) {
    ServerHarness harness(
        [](ServerConfig& config, ServerHooks&) { config.session.max_message_bytes = 64 * 1024; });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient big;
    WsTestClient other;
    ASSERT_TRUE(big.connect(harness.ws_port()));
    ASSERT_TRUE(other.connect(harness.ws_port()));
    // 200 KiB is over the limit, so only this connection is closed.
    big.send_text(std::string(200 * 1024, ' '));
    EXPECT_TRUE(big.wait_closed());
    EXPECT_TRUE(harness.wait_for_line("sent a message above 65536 bytes; closing."));
    // The other client still gets its greeting and then status.
    next_json(other);
    EXPECT_FALSE(next_status(other).is_null());
}

// Opens a plain TCP connection to loopback. It returns -1 and closes the socket if connect fails.
int raw_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection (read gives 0 or an error) within `ms`.
bool closed_by_server(int fd, int ms) {
    // Splits ms into seconds and microseconds. For example, 5000 becomes {5, 0} and 1500 becomes
    // {1, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        // Received data is discarded; the loop ends only on an orderly close (0) or an error.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            // EAGAIN or EWOULDBLOCK means the receive time-out ran out while the connection was
            // still open, so that counts as not closed.
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }
}

TEST(ClientSessions, HalfOpenAndPlainHttpConnectionsAreDroppedWithoutHarm) {
    ServerHarness harness;
    ASSERT_TRUE(harness.wait_started());
    const int silent = raw_connect(harness.ws_port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_server(silent, 5000));  // handshake time-out (0.5 s here)
    ::close(silent);

    const int http = raw_connect(harness.ws_port());
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(http, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char buf[256] = {};
    const ssize_t n = ::recv(http, buf, sizeof buf - 1, 0);
    EXPECT_GT(n, 0);
    // A plain HTTP request without an upgrade is answered with 400 instead of being held open.
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 400"));
    ::close(http);

    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.ws_port()));
    EXPECT_EQ(next_json(client).value("type", ""), "server_version");
    // Neither raw connection was counted as a client; only the real WebSocket client was.
    EXPECT_EQ(harness.count_lines("New client connected"), 1U);
}

TEST(ClientSessions, ClientThatNeverAnswersPingsIsDropped) {
    ServerHarness harness([](ServerConfig& config, ServerHooks&) {
        config.session.ping_interval = 100ms;
        config.session.ping_timeout = 300ms;
        config.status_interval = 1h;
    });
    ASSERT_TRUE(harness.wait_started());
    WsTestClient mute;  // its loop only runs when we read, so it never answers pings
    ASSERT_TRUE(mute.connect(harness.ws_port()));
    ASSERT_TRUE(harness.wait_for_line("did not answer a ping", 5s));
    ASSERT_TRUE(harness.wait_for_line("Client disconnected, cleaning up..."));
    // The dropped client is removed from the registry, not just logged.
    EXPECT_EQ(harness.state.client_count(), 0U);

    WsTestClient lively;
    ASSERT_TRUE(lively.connect(harness.ws_port()));
    // Reading keeps answering pings: still connected after several ping periods.
    for (int i = 0; i < 10; ++i) {
        // Each read with a 100 ms time-out runs the client's loop, which answers pings. Ten reads
        // take about 1 s, more than three ping time-outs.
        lively.next_message(100ms);
    }
    EXPECT_EQ(harness.state.client_count(), 1U);
}

TEST(WorkerPool, BlockingWorkRunsOffTheNetworkThreadAndResumesOnIt) {
    ServerHarness harness;
    ASSERT_TRUE(harness.wait_started());
    std::thread::id loop_thread;
    std::thread::id work_thread;
    std::thread::id resumed_thread;
    std::promise<void> done;
    harness.on_loop([&] { loop_thread = std::this_thread::get_id(); });
    asio::co_spawn(
        harness.loop,
        [&]() -> asio::awaitable<void> {
            // run_blocking runs the lambda on harness.pool and resumes the coroutine on the loop,
            // which the thread ids below confirm.
            const int value = co_await run_blocking(harness.pool, [&] {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            EXPECT_EQ(value, 42);
            resumed_thread = std::this_thread::get_id();
        },
        [&](std::exception_ptr) { done.set_value(); });
    // Blocks the test thread until the coroutine finishes, so all three ids are set before they
    // are compared.
    done.get_future().wait();
    EXPECT_NE(work_thread, loop_thread);
    EXPECT_EQ(resumed_thread, loop_thread);
}

}  // namespace
}  // namespace korvane
