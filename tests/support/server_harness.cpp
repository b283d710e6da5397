/*
 * Runs a Server for tests on its own io loop thread, listening on loopback with OS-chosen ports.
 * The constructor fills in a test config and lets adjust change the config and hooks. It then
 * builds the server, lets setup register on it, and only after that spawns server_main and starts
 * the thread. Log lines are captured by an installed logger and accumulated by lines(), and stop
 * posts the shutdown onto the loop and joins.
 */
#include "support/server_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace korvane::test {

ServerHarness::ServerHarness(std::function<void(ServerConfig&, ServerHooks&)> adjust,
                             std::function<void(Server&)> setup) {
    state.DEBUG_MODE = true;
    install_logger(&logger);
    settings.set_reg_value("DiscoveryAddress", "127.0.0.1");
    ServerConfig config;
    config.listen_address = "127.0.0.1";
    // Port 0 makes the OS choose; wait_started polls ws_port() until it reports the bound port.
    config.ws_port = 0;
    config.xplane_bind_address = "127.0.0.1";
    config.xplane_udp_port = 0;
    config.discovery_address = "127.0.0.1";
    config.status_interval = std::chrono::milliseconds(100);
    config.session.handshake_timeout = std::chrono::milliseconds(500);
    ServerHooks hooks;
    // These defaults report both simulators as not running unless adjust replaces them.
    hooks.xplane_running = [] { return false; };
    hooks.msfs_running = [] { return false; };
    if (adjust) {
        adjust(config, hooks);
    }
    server = std::make_unique<Server>(loop, pool, state, settings, config, hooks);
    if (setup) {
        setup(*server);
    }
    // main_result becomes 1 when server_main returns true, and 0 on an exception or a false
    // result.
    boost::asio::co_spawn(
        loop, server->server_main(),
        [this](const std::exception_ptr& e, bool ok) { main_result = (e || !ok) ? 0 : 1; });
    thread_ = std::thread([this] { loop.run(); });
}

ServerHarness::~ServerHarness() {
    stop();
    install_logger(nullptr);
}

// Repeated calls, including the destructor's, return at once; the server's stop runs on the loop
// thread through post.
void ServerHarness::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    boost::asio::post(loop, [this] { server->stop(); });
    thread_.join();
}

bool ServerHarness::wait_started(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Also gives up once server_main has ended, so a failed start is not waited out to the
    // deadline.
    while (server->ws_port() == 0 && main_result == -1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server->ws_port() != 0;
}

void ServerHarness::on_loop(std::function<void()> f) {
    std::promise<void> done;
    // Capturing by reference is valid because this thread waits until f has run.
    boost::asio::post(loop, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

// Drained lines are appended to seen_, so later calls still see earlier lines.
std::vector<std::string> ServerHarness::lines() {
    for (auto& line : logger.drain()) {
        seen_.push_back(std::move(line));
    }
    return seen_;
}

bool ServerHarness::has_line(const std::string& text) {
    return count_lines(text) > 0;
}

std::size_t ServerHarness::count_lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

bool ServerHarness::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!has_line(text)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace korvane::test
