// Test helper: the network side on its own thread with ephemeral loopback ports and short
// intervals, its log lines captured.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

class ServerHarness {
  public:
    // `adjust` may change the configuration and hooks before the server is built; `setup`
    // may register handlers and tasks before it starts.
    explicit ServerHarness(std::function<void(ServerConfig&, ServerHooks&)> adjust = {},
                           std::function<void(Server&)> setup = {});
    ~ServerHarness();

    // Waits for the start sequence to open the WebSocket port (or to fail).
    bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::uint16_t ws_port() const { return server->ws_port(); }

    // Runs `f` on the network thread and waits for it.
    void on_loop(std::function<void()> f);

    // Log lines so far (the capture keeps them; this does not consume them).
    std::vector<std::string> lines();
    bool has_line(const std::string& text);
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::size_t count_lines(const std::string& text);

    void stop();

    TempDir dir;
    State state{"test-id"};
    QueueLogger logger{state.DEBUG_MODE, dir / "logs"};  // debug mode on: every line kept
    JsonSettingsStore settings{dir / "settings.json"};
    boost::asio::io_context loop;
    boost::asio::thread_pool pool{2};
    std::unique_ptr<Server> server;
    std::atomic<int> main_result{-1};  // -1 running, 0 failed start, 1 ended normally

  private:
    std::thread thread_;
    std::vector<std::string> seen_;
    bool stopped_ = false;
};

}  // namespace korvane::test
