// Load tool: telemetry latency from an X-Plane datagram leaving the simulator's socket to a
// tablet's WebSocket receiving the telemetry message, for 1 and 16 clients on loopback.
// A stand-in X-Plane sends one datagram of all 111 table rows 60 times a second; the value of
// "lat" carries the datagram's sequence number so each received message finds its send time.
//   build/bench/bench_telemetry_latency [seconds]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/udp_socket.hpp"
#include "server/server.hpp"
#include "sim/dataref_mapping.hpp"
#include "sim/xplane_link.hpp"
#include "sim/xplane_packets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace korvane;
using namespace korvane::bench;

namespace {

// Shared by the receive handlers on the client thread and the sending loop on the main thread; the
// mutex guards both vectors.
struct Shared {
    std::mutex mutex;
    std::vector<Clock::time_point> sent;  // by sequence number
    std::vector<double> latency_us;
};

// Reads one message and re-arms itself from its completion handler, so each client always has one
// read pending until an error, such as the socket closing, ends the chain.
void read_loop(WsClient& c, Shared& shared) {
    c.ws.async_read(c.buffer, [&c, &shared](beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        // The receive time is taken before parsing, so parsing does not count toward the latency.
        const auto now = Clock::now();
        const auto message =
            nlohmann::json::parse(beast::buffers_to_string(c.buffer.data()), nullptr, false);
        // Empties the buffer so the next read starts with a fresh message.
        c.buffer.consume(c.buffer.size());
        // Only messages carrying both "lat" and "sim_type" are timed as telemetry; all others are
        // ignored.
        if (message.is_object() && message.contains("lat") && message.contains("sim_type")) {
            // The sequence number travels as a float, which holds integers exactly below 2^24, or
            // about 77 hours of datagrams at 60 per second.
            const auto seq = static_cast<std::size_t>(message["lat"].get<double>());
            std::lock_guard lock(shared.mutex);
            // A sequence number outside the table of send times is dropped.
            if (seq < shared.sent.size()) {
                shared.latency_us.push_back(
                    std::chrono::duration<double, std::micro>(now - shared.sent[seq]).count());
            }
        }
        read_loop(c, shared);
    });
}

// Every table row is set to 1.0 except "lat", which carries the sequence number.
std::vector<std::byte> rref_datagram(float seq) {
    std::vector<RrefValue> records;
    for (const DatarefRow& row : DATAREF_MAPPING) {
        records.push_back({row.index, row.key == "lat" ? seq : 1.0F});
    }
    return encode_rref_reply(records);
}

void run_case(int n_clients, double seconds) {
    // Registers the UDP reader as a server task, wired to the server's state, sleep and broadcast,
    // with the simulator always reported as running.
    BenchServer bench(true, [](Server& server) {
        server.add_task("reader", [&server] {
            XPlaneLinkContext ctx;
            ctx.state = &server.state();
            ctx.sleep = [&server](std::chrono::steady_clock::duration d) {
                return server.sleep(d);
            };
            ctx.broadcast = [&server](std::string t) {
                return server.broadcast_to_clients(std::move(t));
            };
            ctx.xplane_running = [] { return true; };
            return xplane_udp_reader(ctx);
        });
    });
    State& state = bench.state;
    // Datagrams go to the local port of the socket held in state.sock.
    const auto udp_port = state.sock.copy()->local_endpoint().port();
    const asio::ip::tcp::endpoint ws_endpoint = bench.ws_endpoint();

    asio::io_context client_io;
    std::vector<std::unique_ptr<WsClient>> clients;
    Shared shared;
    for (int i = 0; i < n_clients; ++i) {
        auto c = std::make_unique<WsClient>(client_io);
        // Connect and handshake run synchronously on this thread, before client_io starts running.
        beast::get_lowest_layer(c->ws).connect(ws_endpoint);
        c->ws.handshake("127.0.0.1", "/");
        read_loop(*c, shared);
        clients.push_back(std::move(c));
    }
    // The work guard keeps client_io.run() from returning while no reads are pending; resetting it
    // later lets the thread end once the reads fail.
    auto guard = asio::make_work_guard(client_io);
    std::thread client_thread([&] { client_io.run(); });
    // Waits until the server has registered every client, so no datagram is sent before all
    // clients are listening.
    while (state.client_count() < static_cast<std::size_t>(n_clients)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    asio::io_context sim_io;
    asio::ip::udp::socket sim(sim_io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const asio::ip::udp::endpoint server_udp(asio::ip::make_address("127.0.0.1"), udp_port);
    // Example: 5 s gives 300 datagrams, numbered 0 to 299.
    const int datagrams = static_cast<int>(seconds * 60);
    {
        std::lock_guard lock(shared.mutex);
        // Sized before sending starts, so the handlers index into the table without it growing
        // under them.
        shared.sent.resize(static_cast<std::size_t>(datagrams));
    }
    auto next = Clock::now();
    for (int seq = 0; seq < datagrams; ++seq) {
        const auto bytes = rref_datagram(static_cast<float>(seq));
        {
            std::lock_guard lock(shared.mutex);
            // The send time is stamped after encoding and just before send_to, so encoding is not
            // part of the latency.
            shared.sent[static_cast<std::size_t>(seq)] = Clock::now();
        }
        sim.send_to(asio::buffer(bytes), server_udp);
        // A fixed 16667 µs step from the first send keeps the pace at 60 per second without drift.
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    // Lets the last messages arrive before the results are copied out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> latency;
    {
        std::lock_guard lock(shared.mutex);
        latency = shared.latency_us;
    }
    // The per-client rate divides by both clients and seconds, so 3000 messages from 16 clients
    // over 5 s gives 37.5/s. p = 1.0 is clamped to the last element, which is the maximum.
    std::printf(
        "%2d clients: %5zu telemetry messages received (%4.1f/s per client) | latency p50 "
        "%6.0f us  p99 %6.0f us  max %6.0f us\n",
        n_clients, latency.size(), static_cast<double>(latency.size()) / n_clients / seconds,
        percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0));
    std::fflush(stdout);

    // Closing the sockets makes the pending reads fail, which ends each read chain; with the guard
    // gone, client_io.run() returns and the thread can be joined.
    guard.reset();
    for (auto& c : clients) {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    client_thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    // atof returns 0 for text that is not a number, which gives a case with no datagrams.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    for (const int n : {1, 16}) {
        run_case(n, seconds);
    }
    return 0;
}
