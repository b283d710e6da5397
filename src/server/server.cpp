/*
 * Implements the Server. server_main runs the start sequence: port and firewall checks, the
 * X-Plane UDP socket, the texture sender socket, the registered tasks, the layout database on the
 * pool, and the WebSocket acceptor. It then stays in the status loop. Each accepted connection
 * runs client_handler, which registers the session in state_.clients, dispatches every JSON
 * command through dispatcher_ with a fresh CommandContext, and unregisters it on disconnect.
 * stop() sets stopping_ and cancels stop_signal_, which wakes every pending sleep() so task loops
 * end. It also closes the acceptor, sessions and sockets so pending accepts and reads return. In
 * this file the only work sent to pool_ is opening the layout database.
 */
#include "server/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/logger.hpp"
#include "core/network_checks.hpp"
#include "core/settings.hpp"
#include "core/udp_socket.hpp"
#include "layouts/layout_startup.hpp"
#include "sim/msfs_link.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/texture_commands.hpp"

namespace korvane {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Python-style list of the message's keys, as the command debug line shows them.
std::string key_list(const nlohmann::ordered_json& object) {
    // For example, an object with keys "command" then "id" gives "['command', 'id']", and an empty
    // object gives "[]".
    std::string out = "[";
    bool first = true;
    for (const auto& item : object.items()) {
        out += first ? "'" : ", '";
        out += item.key();
        out += "'";
        first = false;
    }
    return out + "]";
}

// " (used by <program>)" when the system can tell who holds the port.
std::string held_by(std::uint16_t port, std::string_view protocol) {
    // An empty owner name leaves the log line without any suffix.
    const std::string owner = get_port_owner(port, protocol);
    return owner.empty() ? std::string() : " (used by " + owner + ")";
}

}  // namespace

// Only the WebSocket port and the discovery address come from the outside; an empty
// DiscoveryAddress setting keeps the default address.
ServerConfig ServerConfig::from_settings(const State& state, const SettingsStore& settings,
                                         DeploymentConfig deployment) {
    ServerConfig config;
    config.deployment = std::move(deployment);
    config.ws_port = state.WS_PORT;
    const std::string address =
        setting_to_text(settings.get_reg_value("DiscoveryAddress", DEFAULT_DISCOVERY_ADDRESS));
    if (!address.empty()) {
        config.discovery_address = address;
    }
    return config;
}

// stop_signal_ expires at time_point::max, so it never fires by itself; only its cancellation in
// stop() wakes its waiters.
Server::Server(asio::io_context& loop, asio::thread_pool& pool, State& state,
               const SettingsStore& settings, ServerConfig config, ServerHooks hooks)
    : loop_(loop),
      pool_(pool),
      state_(state),
      settings_(settings),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      stop_signal_(loop, std::chrono::steady_clock::time_point::max()) {
    // Missing hooks get their defaults here. release_texture_link is left empty on purpose,
    // because cleanup_client falls back to the server's own link.
    if (!hooks_.xplane_running) {
        hooks_.xplane_running = [] { return is_xplane_running(); };
    }
    if (!hooks_.msfs_running) {
        hooks_.msfs_running = [] { return is_msfs_running(); };
    }
    if (!hooks_.simconnect_available) {
        hooks_.simconnect_available = [] { return msfs_lib_available(); };
    }
    if (!hooks_.msfs_connected) {
        // Reads MSFS_HELPER on each call, so a helper installed later is seen.
        hooks_.msfs_connected = [this] {
            const auto helper = state_.MSFS_HELPER.copy();
            return helper && helper->connected();
        };
    }
    if (!hooks_.open_layout_database) {
        hooks_.open_layout_database = [this](const std::filesystem::path& db_path) {
            open_layout_store(state_, db_path, config_.deployment);
        };
    }
}

Server::~Server() = default;

// Tasks are only stored here; server_main spawns them once, in order. A task added after that loop
// has run is never started.
void Server::add_task(std::string name, Task task) {
    tasks_.emplace_back(std::move(name), std::move(task));
}

bool Server::xplane_running() const {
    return hooks_.xplane_running();
}

bool Server::msfs_running() const {
    return hooks_.msfs_running();
}

// All three must hold: MSFS running, the SimConnect library available, and the helper connected.
bool Server::msfs_link_active() const {
    return hooks_.msfs_running() && hooks_.simconnect_available() && hooks_.msfs_connected();
}

// Checking stopping_ first matters: after stop() the signal timer is already cancelled and still
// expires at max, so a new wait on it would never end.
asio::awaitable<bool> Server::sleep(std::chrono::steady_clock::duration duration) {
    if (stopping_) {
        co_return false;
    }
    asio::steady_timer timer(loop_, duration);
    // The awaitable || ends on whichever wait completes first and cancels the other; errors are
    // taken as tuples, so a cancellation never throws.
    co_await (timer.async_wait(as_tuple(use_awaitable)) ||
              stop_signal_.async_wait(as_tuple(use_awaitable)));
    // False also when SERVER_RUNNING was cleared elsewhere, even if the full duration elapsed.
    co_return !stopping_ && state_.SERVER_RUNNING;
}

// Safe to call more than once; only the first call acts.
void Server::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    state_.SERVER_RUNNING = false;
    stop_signal_.cancel();
    if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
    }
    // Closes a copy of the set, so the sessions are closed outside the registry accessor.
    const auto clients =
        state_.clients.with([](const ClientRegistry& c) { return c.CONNECTED_CLIENTS; });
    for (const ClientPtr& client : clients) {
        client->close();
    }
    for (auto* slot : {&state_.sock, &state_.UDP_TEXTURE_SOCKET}) {
        if (auto socket = slot->copy()) {
            socket->close();
        }
    }
}

// --- start sequence ------------------------------------------------------------------------

void Server::check_ports() {
    // Conflicts are only recorded in PORT_CONFLICTS and logged; the start goes on.
    const PortConflicts conflicts = get_all_port_conflicts(config_.ws_port);
    state_.PORT_CONFLICTS.set(std::map<int, std::string>(conflicts.begin(), conflicts.end()));
    for (const std::string& line : port_conflict_log_lines(conflicts)) {
        log_line("{}", line);
    }
}

void Server::verify_firewall() {
    check_firewall_status(config_.ws_port);
}

bool Server::setup_udp_socket() {
    // Closes any socket left from an earlier start before binding the port again.
    if (auto previous = state_.sock.copy()) {
        previous->close();
    }
    // This is the only fatal UDP step: a bind failure logs one line naming the port's holder, and
    // server_main stops.
    try {
        const auto address = asio::ip::make_address(config_.xplane_bind_address);
        auto socket = std::make_shared<UdpSocket>(
            loop_, asio::ip::udp::endpoint(address, config_.xplane_udp_port));
        state_.sock.set(socket);
        log_line("UDP Socket initialized on port {}", config_.xplane_udp_port);
        return true;
    } catch (const std::exception& e) {
        log_line("[Server] Cannot open the X-Plane UDP port {}{}: {}. The network side stops.",
                 config_.xplane_udp_port, held_by(config_.xplane_udp_port, "udp"), e.what());
        return false;
    }
}

void Server::setup_texture_socket() {
    try {
        // Port 0 lets the system pick an ephemeral port for this send-only socket. A failure here
        // is logged and the start goes on without texture sending.
        auto socket =
            std::make_shared<UdpSocket>(loop_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        // The size granted is logged because it can differ from the size requested.
        const std::size_t granted = socket->request_send_buffer(config_.texture_send_buffer);
        state_.UDP_TEXTURE_SOCKET.set(socket);
        log_line("[UDP-Tex] Sender socket ready (sndbuf={})", granted);
    } catch (const std::exception& e) {
        log_line("[UDP-Tex] Failed to create sender socket: {}", e.what());
    }
}

// A missing plug-in directory or database file is only logged, so the server runs without a layout
// database until the plug-in is installed. Exceptions, including those from the hook, are caught
// here.
void Server::open_layout_database() {
    try {
        XPlaneLocator locator(state_, settings_);
        const std::filesystem::path bridge = locator.get_xte_plugin_dir();
        if (bridge.empty()) {
            log_line("[Server] Could not determine plugin directory for Database.");
            return;
        }
        const std::filesystem::path db_path =
            bridge / BRIDGE_AIRCRAFT_FOLDER / LAYOUT_DATABASE_FILE;
        if (!std::filesystem::exists(db_path)) {
            log_line(
                "[Server] Database not found at {}. Skipping DB Init (waiting for plugin "
                "install).",
                db_path.string());
            return;
        }
        if (hooks_.open_layout_database) {
            hooks_.open_layout_database(db_path);
            log_line("[Server] Database initialized at {}", db_path.string());
        }
    } catch (const std::exception& e) {
        log_line("[Server] Database Initialization Failed: {}", e.what());
    }
}

// On failure the acceptor is reset, so accept_loop never sees a half-opened one.
bool Server::start_websocket_server() {
    try {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(config_.listen_address),
                                               config_.ws_port);
        acceptor_.emplace(loop_);
        acceptor_->open(endpoint.protocol());
        acceptor_->set_option(asio::socket_base::reuse_address(true));
        acceptor_->bind(endpoint);
        acceptor_->listen(asio::socket_base::max_listen_connections);
        // Read back from the socket, so a configured port of 0 reports the port the system
        // actually assigned.
        bound_ws_port_ = acceptor_->local_endpoint().port();
    } catch (const std::exception& e) {
        acceptor_.reset();
        log_line("[Server] Cannot open the WebSocket port {}{}: {}. The network side stops.",
                 config_.ws_port, held_by(config_.ws_port, "tcp"), e.what());
        return false;
    }
    // The accept loop is spawned only after a successful bind.
    spawn_logged(loop_.get_executor(), accept_loop(), "WebSocket accept");
    log_line("WebSocket Server started on port {}", bound_ws_port_);
    return true;
}

asio::awaitable<bool> Server::server_main() {
    check_ports();
    if (setting_to_bool(settings_.get_reg_value("VerifyFirewall", 1))) {
        verify_firewall();
    } else {
        log_line("[Firewall] Verification skipped (disabled in settings).");
    }
    // Steps run strictly in order; only the two port binds can end the start, and each calls
    // stop() first so already-spawned work ends.
    if (!setup_udp_socket()) {
        stop();
        co_return false;
    }
    setup_texture_socket();
    // Tasks start before the WebSocket bind. If that bind then fails, stop() makes their sleep()
    // calls return false so they end.
    for (auto& [name, task] : tasks_) {
        spawn_logged(loop_.get_executor(), task(), name);
    }
    // Opening may wait up to 5 s on a lock the plug-in holds: not on the loop.
    co_await run_blocking(pool_, [this] { open_layout_database(); });
    // The repository sync is scheduled only when opening the database produced a manager.
    if (state_.DB_MANAGER.copy()) {
        spawn_logged(loop_.get_executor(),
                     sync_repository_after_start(*this, config_.repo_sync_delay),
                     "aircraft repository sync");
    }
    if (!start_websocket_server()) {
        stop();
        co_return false;
    }
    co_await status_loop();
    co_return true;
}

// --- status ------------------------------------------------------------------------------

nlohmann::ordered_json Server::status_message() const {
    // X-Plane takes precedence. MSFS running without SimConnect reports "error", and neither
    // running reports "waiting_for_sim".
    std::string status = "waiting_for_sim";
    if (xplane_running()) {
        status = "connected";
    } else if (hooks_.msfs_running()) {
        status = hooks_.simconnect_available() ? "connected" : "error";
    }
    nlohmann::ordered_json message{{"status", status}};
    // webfmc_ip is added only once WebFMC has been detected.
    if (state_.WEBFMC_DETECTED) {
        message["webfmc_ip"] = state_.WEBFMC_IP.copy();
    }
    return message;
}

// With the defaults, a status goes out every 2000 ms and zombie clean-up runs every 15th cycle,
// which is about every 30 s.
asio::awaitable<void> Server::status_loop() {
    int cycle = 0;
    while (state_.SERVER_RUNNING && !stopping_) {
        try {
            co_await broadcast_to_clients(status_message().dump());
            if (++cycle >= config_.zombie_cleanup_every) {
                cleanup_zombie_clients();
                cycle = 0;
            }
        } catch (const std::exception& e) {
            log_line("[Server] Status loop error: {}", e.what());
        }
        const bool running = co_await sleep(config_.status_interval);
        if (!running) {
            break;
        }
    }
}

// --- broadcasts and clean-up -------------------------------------------------------------

asio::awaitable<void> Server::broadcast_to_clients(std::string text) {
    // Works on a snapshot of the set, so clients that connect during the broadcast are not
    // included.
    const auto clients =
        state_.clients.with([](const ClientRegistry& c) { return c.CONNECTED_CLIENTS; });
    if (clients.empty()) {
        co_return;
    }
    // One shared copy of the text serves every client's send.
    const auto shared = std::make_shared<const std::string>(std::move(text));
    std::vector<ClientPtr> failed;
    std::vector<ClientPtr> waiting;
    // A timed-out client is only logged and stays connected; a closed one is collected for removal
    // after all the sends.
    const auto note = [&](const ClientPtr& client, SendOutcome outcome) {
        if (outcome == SendOutcome::timed_out) {
            log_line("Warning: JSON broadcast timed out for a client ({}s). Skipping.",
                     std::chrono::duration<double>(config_.broadcast_timeout).count());
        } else if (outcome == SendOutcome::closed) {
            failed.push_back(client);
        }
    };
    // Everyone with room gets the message at once; only then do we wait for the slow ones,
    // all against one deadline, so a stalled client never holds back the others.
    for (const ClientPtr& client : clients) {
        // A zero timeout either queues the message at once or reports timed_out, which marks the
        // client as slow.
        const SendOutcome outcome = co_await client->send_text(shared, std::chrono::seconds(0));
        if (outcome == SendOutcome::timed_out) {
            waiting.push_back(client);
        } else {
            note(client, outcome);
        }
    }
    // For example, with the 500 ms default, if the first slow client takes 300 ms, the next one
    // gets only the remaining 200 ms, and later ones get zero.
    const auto deadline = std::chrono::steady_clock::now() + config_.broadcast_timeout;
    for (const ClientPtr& client : waiting) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const SendOutcome outcome = co_await client->send_text(shared, left);
        note(client, outcome);
    }
    // A failed client may already have been erased by its own session's cleanup_client, in which
    // case nothing is logged.
    for (const ClientPtr& client : failed) {
        const bool removed = state_.clients.with(
            [&](ClientRegistry& c) { return c.CONNECTED_CLIENTS.erase(client) > 0; });
        if (removed) {
            log_line("Client removed (broadcast failure)");
        }
    }
}

// Drops texture and window entries whose client is no longer in CONNECTED_CLIENTS. The lines are
// gathered inside the accessor and logged after it returns.
void Server::cleanup_zombie_clients() {
    std::vector<std::string> lines;
    state_.clients.with([&](ClientRegistry& c) {
        bool removed = false;
        for (auto it = c.UDP_TEXTURE_CLIENTS.begin(); it != c.UDP_TEXTURE_CLIENTS.end();) {
            if (!c.CONNECTED_CLIENTS.contains(it->first)) {
                lines.push_back(fmt::format("[Cleanup] Removed zombie UDP client {}:{}",
                                            it->second.ip, it->second.port));
                it = c.UDP_TEXTURE_CLIENTS.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        for (auto it = c.WINDOW_SUBSCRIBERS.begin(); it != c.WINDOW_SUBSCRIBERS.end();) {
            const int win_id = it->first;
            auto& subscribers = it->second;
            for (auto s = subscribers.begin(); s != subscribers.end();) {
                if (!c.CONNECTED_CLIENTS.contains(*s)) {
                    lines.push_back(
                        fmt::format("[Cleanup] Removed zombie subscription: win_id={}", win_id));
                    s = subscribers.erase(s);
                    removed = true;
                } else {
                    ++s;
                }
            }
            // A window whose subscriber set is empty, even one that was already empty before this
            // pass, is also removed from REQUESTED_WINDOWS.
            if (subscribers.empty()) {
                c.REQUESTED_WINDOWS.erase(win_id);
                lines.push_back(fmt::format(
                    "[Cleanup] Removed empty window subscription set: win_id={}", win_id));
                it = c.WINDOW_SUBSCRIBERS.erase(it);
            } else {
                ++it;
            }
        }
        // The totals are logged only when a client entry was removed, not for empty window sets
        // alone.
        if (removed) {
            lines.push_back(
                fmt::format("[Cleanup] Total active clients: {}", c.CONNECTED_CLIENTS.size()));
            lines.push_back(
                fmt::format("[Cleanup] Total UDP clients: {}", c.UDP_TEXTURE_CLIENTS.size()));
            lines.push_back(fmt::format("[Cleanup] Requested windows: {{{}}}",
                                        fmt::join(c.REQUESTED_WINDOWS, ", ")));
        }
    });
    for (const auto& line : lines) {
        log_line("{}", line);
    }
}

// --- client sessions ---------------------------------------------------------------------

asio::awaitable<void> Server::accept_loop() {
    // stop() closes the acceptor, which makes the pending accept fail with operation_aborted and
    // ends the loop.
    while (acceptor_ && acceptor_->is_open() && !stopping_) {
        auto [ec, socket] = co_await acceptor_->async_accept(as_tuple(use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping_) {
                break;
            }
            continue;  // a connection that failed before we got it (reset, no descriptors)
        }
        boost::system::error_code ignored;
        // Disables Nagle so small JSON messages go out at once; a failure to set the option is
        // ignored.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        spawn_logged(loop_.get_executor(), client_handler(std::move(socket)), "client session");
    }
}

// Order matters here: handshake, zombie clean-up, greeting, registration, start, then reads. A
// client becomes visible to broadcasts only after its greeting has been written.
asio::awaitable<void> Server::client_handler(asio::ip::tcp::socket socket) {
    auto client = std::make_shared<ClientSession>(std::move(socket), config_.session);
    const bool accepted = co_await client->accept();
    if (!accepted) {
        co_return;
    }
    log_line("New client connected");
    cleanup_zombie_clients();
    const nlohmann::ordered_json greeting{{"type", "server_version"}, {"version", VERSION}};
    const bool greeted = co_await client->write_now(greeting.dump());
    if (!greeted) {
        co_return;  // never registered: there is nothing to clean up
    }
    state_.clients.with([&](ClientRegistry& c) { c.CONNECTED_CLIENTS.insert(client); });
    client->start();
    for (;;) {
        // std::nullopt means the connection ended, and the session then falls through to
        // cleanup_client.
        std::optional<std::string> payload = co_await client->read_message();
        if (!payload) {
            break;
        }
        // Malformed JSON and bad commands throw out of handle_message; they are logged, and the
        // session keeps reading.
        try {
            co_await handle_message(client, *payload);
        } catch (const std::exception& e) {
            log_line("Error processing command: {}", e.what());
        }
    }
    cleanup_client(client);
}

// Built fresh for each message, so commands see the current simulator state, database and links.
CommandContext Server::make_context() {
    CommandContext ctx;
    try {
        const double last = state_.LAST_XPLANE_PACKET_TIME;
        // For example, with the 10 s grace, a last packet at loop time 100.0 and a current time of
        // 105.0 give 5 < 10, so X-Plane counts as active. A value of 0 means no packet has been
        // seen yet.
        const bool recent_packet =
            last > 0 &&
            loop_time() - last < std::chrono::duration<double>(config_.xplane_packet_grace).count();
        ctx.xp_active = xplane_running() || recent_packet;
        const json info = state_.LAST_PLUGIN_INFO.copy();
        const auto name = info.find("name");
        ctx.current_ac_name =
            name != info.end() && name->is_string() ? name->get<std::string>() : "";
    } catch (const std::exception& e) {
        log_line("DEBUG: Logic Error: {}", e.what());
        ctx.xp_active = false;
        ctx.current_ac_name.clear();
    }
    // X-Plane takes precedence over MSFS. With neither active, sim_active_str keeps its default.
    if (ctx.xp_active) {
        ctx.sim_active_str = "xplane";
    } else if (msfs_link_active()) {
        ctx.sim_active_str = "msfs";
    }
    ctx.broadcast_to_clients = [this](std::string text) {
        return broadcast_to_clients(std::move(text));
    };
    ctx.db_manager = state_.DB_MANAGER.copy();
    ctx.kvn_receiver = kvn_receiver_;
    // Returns false when the server has no bridge link.
    ctx.send_bridge_command = [link = kvn_receiver_](const std::string& line) {
        return link && link->send_command(line);
    };
    return ctx;
}

asio::awaitable<void> Server::handle_message(const ClientPtr& client, const std::string& payload) {
    // Non-object JSON and objects without "command" are silently ignored; a "command" that is not
    // text throws.
    const json message = json::parse(payload);
    if (!message.is_object()) {
        co_return;
    }
    const auto command = message.find("command");
    if (command == message.end()) {
        co_return;
    }
    if (!command->is_string()) {
        throw std::invalid_argument("\"command\" must be text, got " + command->dump());
    }
    const std::string name = command->get<std::string>();
    if (state_.DEBUG_MODE) {
        // Listed in the order the client sent them, which the parsed object does not keep.
        log_line("DEBUG: Received App Command: {}, payload keys: {}", name,
                 key_list(nlohmann::ordered_json::parse(payload)));
    }
    CommandContext ctx = make_context();
    co_await dispatcher_.dispatch(name, message, client, ctx);
}

// Removes the client from every registry in one accessor call, then decides whether the texture
// link can be released.
void Server::cleanup_client(const ClientPtr& client) {
    log_line("Client disconnected, cleaning up...");
    std::vector<std::string> lines;
    bool no_client_left = false;
    bool no_window_requested = false;
    state_.clients.with([&](ClientRegistry& c) {
        c.CONNECTED_CLIENTS.erase(client);
        if (const auto it = c.UDP_TEXTURE_CLIENTS.find(client); it != c.UDP_TEXTURE_CLIENTS.end()) {
            lines.push_back(
                fmt::format("[UDP-Tex] Cleanup: removed {}:{}", it->second.ip, it->second.port));
            c.UDP_TEXTURE_CLIENTS.erase(it);
        }
        for (auto it = c.WINDOW_SUBSCRIBERS.begin(); it != c.WINDOW_SUBSCRIBERS.end();) {
            // A window whose last subscriber leaves is dropped from REQUESTED_WINDOWS as well.
            it->second.erase(client);
            if (it->second.empty()) {
                c.REQUESTED_WINDOWS.erase(it->first);
                it = c.WINDOW_SUBSCRIBERS.erase(it);
            } else {
                ++it;
            }
        }
        no_client_left = c.CONNECTED_CLIENTS.empty();
        no_window_requested = c.REQUESTED_WINDOWS.empty();
    });
    for (const auto& line : lines) {
        log_line("{}", line);
    }
    // The hook, when set, replaces the default release on kvn_receiver_.
    if ((no_client_left || no_window_requested) && hooks_.release_texture_link) {
        hooks_.release_texture_link(no_client_left, no_window_requested);
    } else if (no_client_left || no_window_requested) {
        release_texture_link(kvn_receiver_.get(), no_client_left, no_window_requested);
    }
}

}  // namespace korvane
