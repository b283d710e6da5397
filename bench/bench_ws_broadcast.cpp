// Load tool: N WebSocket clients on loopback, one JSON broadcast of 2 KB at a time.
// Reports how long broadcast_to_clients takes and how long each client waits for the message,
// with and without one client that completed its handshake and then stopped reading.
//   build/bench/bench_ws_broadcast [rounds]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "server/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace korvane;
using namespace korvane::bench;

namespace {

// Microseconds on the steady clock. The sender and the reader run in one process, so "now minus t"
// gives the one-way delivery time.
double since_epoch_us() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Shared between the client thread, which appends, and the main thread, which clears and reads;
// the mutex guards both fields.
struct Latencies {
    std::mutex mutex;
    std::vector<double> us;
    std::size_t received = 0;
};

// Re-arms itself after each message and stops at the first error, which is how closing the sockets
// ends it.
void read_loop(WsClient& c, Latencies& lat) {
    c.ws.async_read(c.buffer, [&c, &lat](beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        const double now = since_epoch_us();
        const auto message =
            nlohmann::json::parse(beast::buffers_to_string(c.buffer.data()), nullptr, false);
        // Empties the buffer so the next message is not appended to this one.
        c.buffer.consume(c.buffer.size());
        if (message.is_object() && message.contains("t")) {
            std::lock_guard lock(lat.mutex);
            lat.us.push_back(now - message["t"].get<double>());
            ++lat.received;
        }
        read_loop(c, lat);
    });
}

void run_case(int n_clients, bool with_stalled, int rounds) {
    BenchServer bench(false);
    Server& server = *bench.server;
    State& state = bench.state;
    asio::io_context& loop = bench.loop;
    QueueLogger& logger = bench.logger;
    const asio::ip::tcp::endpoint endpoint = bench.ws_endpoint();

    // Blocks the calling thread until the coroutine on loop finishes. The time covers only
    // broadcast_to_clients, not the delay before it starts.
    const auto broadcast = [&](std::string text) {
        std::promise<double> took;
        asio::co_spawn(
            loop,
            [&, text = std::move(text)]() -> asio::awaitable<void> {
                const auto start = Clock::now();
                co_await server.broadcast_to_clients(text);
                took.set_value(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            },
            asio::detached);
        return took.get_future().get();
    };

    // stalled_io is never run, so after its synchronous handshake this client never reads again.
    asio::io_context stalled_io;
    WsClient stalled(stalled_io);
    if (with_stalled) {
        beast::get_lowest_layer(stalled.ws).connect(endpoint);
        stalled.ws.handshake("127.0.0.1", "/");
        while (state.client_count() < 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Fill its socket buffers and send queue while it is the only client.
        const std::string big = nlohmann::json{{"fill", std::string(256 * 1024, 'x')}}.dump();
        // 400 messages of about 256 KB each, roughly 105 MB, queued to the stalled client before
        // any measured client connects.
        for (int i = 0; i < 400; ++i) {
            broadcast(big);
        }
    }
    asio::io_context client_io;
    std::vector<std::unique_ptr<WsClient>> clients;
    Latencies lat;
    for (int i = 0; i < n_clients; ++i) {
        auto c = std::make_unique<WsClient>(client_io);
        beast::get_lowest_layer(c->ws).connect(endpoint);
        c->ws.handshake("127.0.0.1", "/");
        clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
        read_loop(*c, lat);
    }
    // Keeps client_io.run() from returning if no read is pending for a moment.
    auto guard = asio::make_work_guard(client_io);
    std::thread client_thread([&] { client_io.run(); });
    // The server must count every client before timing starts: for 64 clients with the stalled
    // one, that is 65.
    while (state.client_count() < static_cast<std::size_t>(n_clients + (with_stalled ? 1 : 0))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(lat.mutex);
        // Drops anything received during connection and settling, so only the timed rounds count.
        lat.us.clear();
        lat.received = 0;
    }
    // Discards earlier log lines, so the timeout count covers only the rounds below.
    logger.drain();

    const std::string pad(2000, 'p');
    std::vector<double> broadcast_us;
    for (int r = 0; r < rounds; ++r) {
        // Stamped just before the broadcast. With the 2000-byte pad, each message is about 2 KB.
        nlohmann::json message{{"t", since_epoch_us()}, {"pad", pad}};
        broadcast_us.push_back(broadcast(message.dump()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gives late messages time to arrive before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t timeouts = 0;
    for (const auto& line : logger.drain()) {
        // Each log line containing "timed out" counts as one skip of the stalled client.
        timeouts += line.find("timed out") != std::string::npos ? 1 : 0;
    }
    std::vector<double> received_us;
    std::size_t received = 0;
    {
        std::lock_guard lock(lat.mutex);
        received_us = lat.us;
        received = lat.received;
    }
    std::printf(
        "%3d clients%s: broadcast p50 %8.1f us p99 %8.1f us max %8.1f us | receive p50 %7.1f us "
        "p99 %8.1f us max %8.1f us | delivered %zu/%d, stalled skips %zu\n",
        n_clients, with_stalled ? " + 1 stalled" : "            ", percentile(broadcast_us, 0.5),
        percentile(broadcast_us, 0.99), percentile(broadcast_us, 1.0), percentile(received_us, 0.5),
        percentile(received_us, 0.99), percentile(received_us, 1.0), received, rounds * n_clients,
        timeouts);
    std::fflush(stdout);

    // Releasing the guard and closing the sockets makes the pending reads fail, so run() returns
    // and the join can finish.
    guard.reset();
    for (auto& c : clients) {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    client_thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    // Six cases: 1, 16 and 64 clients, first without and then with a stalled client.
    for (const bool stalled : {false, true}) {
        for (const int n : {1, 16, 64}) {
            run_case(n, stalled, rounds);
        }
    }
    return 0;
}
