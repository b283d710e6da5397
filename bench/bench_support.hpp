// Load tools: the network side on its own thread with loopback ports, as the WebSocket
// benchmarks drive it, and the small helpers they share.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "server/server.hpp"

namespace korvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct WsClient {
    explicit WsClient(asio::io_context& io) : ws(io) {}
    beast::websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The server with no status messages (only what the tool sends is measured), its log lines
// kept in `logger` for the tool to read, stopped and joined on destruction.
class BenchServer {
  public:
    explicit BenchServer(bool xplane_running, const std::function<void(Server&)>& setup = {}) {
        install_logger(&logger);
        ServerConfig config;
        config.listen_address = "127.0.0.1";
        config.ws_port = 0;
        config.xplane_bind_address = "127.0.0.1";
        config.xplane_udp_port = 0;
        config.status_interval = std::chrono::hours(1);
        ServerHooks hooks;
        hooks.xplane_running = [xplane_running] { return xplane_running; };
        hooks.msfs_running = [] { return false; };
        server = std::make_unique<Server>(loop, pool, state, settings, config, hooks);
        if (setup) {
            setup(*server);
        }
        asio::co_spawn(loop, server->server_main(), [](std::exception_ptr, bool) {});
        thread_ = std::thread([this] { loop.run(); });
        while (server->ws_port() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~BenchServer() {
        asio::post(loop, [this] { server->stop(); });
        thread_.join();
        install_logger(nullptr);
        pool.join();
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    asio::ip::tcp::endpoint ws_endpoint() const {
        return {asio::ip::make_address("127.0.0.1"), server->ws_port()};
    }

    State state{"bench"};
    std::atomic<bool> debug{false};
    QueueLogger logger{debug, "/nonexistent-logs"};
    JsonSettingsStore settings{"/nonexistent/settings.json"};
    asio::io_context loop;
    asio::thread_pool pool{1};
    std::unique_ptr<Server> server;

  private:
    std::thread thread_;
};

}  // namespace korvane::bench
