// Network thread. The network side of the server: the start sequence, the WebSocket endpoint
// and client sessions, JSON broadcasts, the status loop and the periodic tasks. Start-up
// failures to bind a required port end server_main() with false and one log line; every other
// failure is logged and survived.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/deployment.hpp"
#include "core/state.hpp"
#include "server/client_session.hpp"
#include "server/dispatch.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {

class SettingsStore;
class UdpSocket;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every address, port and interval the network side uses, so tests can run it on ephemeral
// loopback ports with short intervals.
struct ServerConfig {
    std::string listen_address = "0.0.0.0";
    std::uint16_t ws_port = DEFAULT_WS_PORT;
    std::string xplane_bind_address = "0.0.0.0";
    std::uint16_t xplane_udp_port = MY_PORT;
    std::string discovery_address{DEFAULT_DISCOVERY_ADDRESS};
    std::uint16_t discovery_port = DISCOVERY_BROADCAST_PORT;
    std::string webfmc_host{XPLANE_IP};
    std::uint16_t webfmc_port = 9090;

    std::chrono::milliseconds status_interval = 2000ms;
    int zombie_cleanup_every = 15;  // status cycles
    std::chrono::milliseconds broadcast_timeout = 500ms;
    std::chrono::milliseconds discovery_interval = std::chrono::seconds(BROADCAST_INTERVAL_SECONDS);
    std::chrono::milliseconds webfmc_interval = 10'000ms;
    std::chrono::milliseconds webfmc_probe_timeout = 500ms;
    std::chrono::seconds xplane_packet_grace{10};
    std::size_t texture_send_buffer = 1024 * 1024;
    SessionLimits session;
    // From opening the layout store to the aircraft repository sync.
    std::chrono::milliseconds repo_sync_delay = 5000ms;
    // Where the publishing server and the add-on sources are; empty in tests unless a test
    // points a name at a local server.
    DeploymentConfig deployment;
    // Where DREF/CMND datagrams and plug-in commands go; tests aim them at their own sockets.
    XPlaneDestinations xplane_destinations;
    // The MSFS link task: between reads while connected, after a failed connect, while idle.
    std::chrono::milliseconds msfs_read_interval = 100ms;
    std::chrono::milliseconds msfs_retry_interval = 5000ms;
    std::chrono::milliseconds msfs_idle_interval = 2000ms;
    std::chrono::milliseconds multiplayer_interval = 5000ms;
    // Pause after reloading the load manager's scripts, before its import command.
    std::chrono::milliseconds simload_reload_wait = 1000ms;

    // Ports from the settings; everything else at its default.
    static ServerConfig from_settings(const State& state, const SettingsStore& settings,
                                      DeploymentConfig deployment = {});
};

// Answers the server needs from parts that are not always present (the MSFS link, the
// texture link); each has a safe default.
struct ServerHooks {
    std::function<bool()> xplane_running;        // default: the process scan
    std::function<bool()> msfs_running;          // default: the MSFS window/process check
    std::function<bool()> simconnect_available;  // default: the SimConnect library loaded
    std::function<bool()> msfs_connected;        // default: the MSFS link in the state record
    // After a client's clean-up: stop the bridge texture link when nobody watches any more.
    // Empty: release_texture_link on the server's own link.
    std::function<void(bool no_client_left, bool no_window_requested)> release_texture_link;
    // Opens the layout database file found at start (throws on failure).
    std::function<void(const std::filesystem::path& db_path)> open_layout_database;
};

class Server {
  public:
    using Task = std::function<asio::awaitable<void>()>;

    Server(asio::io_context& loop, asio::thread_pool& pool, State& state,
           const SettingsStore& settings, ServerConfig config, ServerHooks hooks = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Periodic tasks, started in registration order by the start sequence.
    void add_task(std::string name, Task task);
    CommandDispatcher& dispatcher() { return dispatcher_; }

    // The start sequence, then the status loop until stop(). False when a required port
    // could not be bound.
    asio::awaitable<bool> server_main();

    // Ends every task, session and socket; the loop then runs out of work.
    void stop();

    asio::awaitable<void> broadcast_to_clients(std::string text);
    void cleanup_zombie_clients();

    // Waits `duration`; false when the server is stopping (so loops end at once).
    asio::awaitable<bool> sleep(std::chrono::steady_clock::duration duration);

    nlohmann::ordered_json status_message() const;
    CommandContext make_context();

    // The periodic tasks of discovery and WebFMC detection.
    asio::awaitable<void> discovery_broadcaster();
    asio::awaitable<void> webfmc_discovery();
    asio::awaitable<bool> check_webfmc();

    // The simulator answers the server relies on (injectable through ServerHooks).
    bool xplane_running() const;
    bool msfs_link_active() const;
    bool msfs_running() const;

    asio::io_context& loop() { return loop_; }
    asio::thread_pool& pool() { return pool_; }
    State& state() { return state_; }
    const SettingsStore& settings() const { return settings_; }
    const ServerConfig& config() const { return config_; }
    // The port the WebSocket endpoint listens on (known after the start sequence).
    std::uint16_t ws_port() const { return bound_ws_port_; }

    // The client server's own bridge texture link, handed to every command in its context,
    // and the shared link of the desktop windows (reset on aircraft changes). Set before the
    // loop runs; either may stay empty.
    void set_kvn_receiver(std::shared_ptr<KVNReceiver> link) { kvn_receiver_ = std::move(link); }
    const std::shared_ptr<KVNReceiver>& kvn_receiver() const { return kvn_receiver_; }
    void set_shared_kvn_receiver(std::shared_ptr<KVNReceiver> link) {
        shared_kvn_receiver_ = std::move(link);
    }
    const std::shared_ptr<KVNReceiver>& shared_kvn_receiver() const { return shared_kvn_receiver_; }

  private:
    bool setup_udp_socket();
    void setup_texture_socket();
    void check_ports();
    void verify_firewall();
    void open_layout_database();
    bool start_websocket_server();
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> client_handler(asio::ip::tcp::socket socket);
    asio::awaitable<void> handle_message(const ClientPtr& client, const std::string& payload);
    void cleanup_client(const ClientPtr& client);
    asio::awaitable<void> status_loop();

    asio::io_context& loop_;
    asio::thread_pool& pool_;
    State& state_;
    const SettingsStore& settings_;
    ServerConfig config_;
    ServerHooks hooks_;
    CommandDispatcher dispatcher_;
    std::vector<std::pair<std::string, Task>> tasks_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::atomic<std::uint16_t> bound_ws_port_{0};
    asio::steady_timer stop_signal_;
    bool stopping_ = false;
    std::shared_ptr<KVNReceiver> kvn_receiver_;
    std::shared_ptr<KVNReceiver> shared_kvn_receiver_;
};

}  // namespace korvane
