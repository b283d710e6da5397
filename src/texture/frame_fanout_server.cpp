// Network thread (the commands) and bridge reader thread (the sink). Hooks the fan-out to a
// running Server: its loop, its clients and its dispatch table.
#include <boost/asio/post.hpp>
#include <charconv>
#include <stdexcept>

#include "core/async.hpp"
#include "core/logger.hpp"
#include "server/server.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/frame_fanout.hpp"
#include "texture/kvn_receiver.hpp"

namespace korvane {

namespace {

// "port" as the client sent it: a whole number, possibly as text; anything else fails the
// command (the dispatcher logs it).
long long read_port(const nlohmann::json& message) {
    // A missing or null "port" falls back to UDP_TEXTURE_PORT. A float is cast toward zero, so
    // 5000.9 becomes 5000.
    const auto it = message.find("port");
    if (it == message.end() || it->is_null()) {
        return UDP_TEXTURE_PORT;
    }
    if (it->is_number_integer()) {
        return it->get<long long>();
    }
    if (it->is_number_float()) {
        return static_cast<long long>(it->get<double>());
    }
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        long long value = 0;
        // from_chars must consume the whole string. "5000" passes, while "5000x", " 5000", "" and
        // an out-of-range value fall through to the throw.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            return value;
        }
    }
    throw std::invalid_argument("\"port\" must be an integer, got " + it->dump());
}

asio::awaitable<void> cmd_udp_texture_register(Server& server, const nlohmann::json& message,
                                               const ClientPtr& client) {
    const long long port = read_port(message);
    // The target address is the client's own remote address. A null client or an empty address
    // ends the command with only a log line.
    const std::string ip = client ? client->remote_address() : std::string();
    if (ip.empty()) {
        log_line("[UDP-Tex] Could not determine client IP");
        co_return;
    }
    // A port the system cannot send to would only make every frame fail silently.
    if (port < 1 || port > 65535) {
        log_line("[UDP-Tex] Rejected registration of {} with port {} (must be 1 to 65535)", ip,
                 port);
        co_return;
    }
    const UdpTextureTarget target{ip, static_cast<std::uint16_t>(port)};
    bool replaced = false;
    std::size_t count = 0;
    // Registering again overwrites the client's previous target, so each client has at most one
    // UDP target. The count is read under the same lock as the update.
    server.state().clients.with([&](ClientRegistry& c) {
        replaced = c.UDP_TEXTURE_CLIENTS.contains(client);
        c.UDP_TEXTURE_CLIENTS[client] = target;
        count = c.UDP_TEXTURE_CLIENTS.size();
    });
    if (replaced) {
        log_line("[UDP-Tex] RE-REGISTERED client {}:{} (reconnection)", ip, port);
    } else {
        log_line("[UDP-Tex] REGISTERED new client {}:{}", ip, port);
    }
    log_line("[UDP-Tex] Total active UDP clients: {}", count);
}

asio::awaitable<void> cmd_udp_texture_unregister(Server& server, const ClientPtr& client) {
    std::optional<UdpTextureTarget> removed;
    // The entry is removed under the registry lock; the copy taken here is logged after the lock
    // is released.
    server.state().clients.with([&](ClientRegistry& c) {
        if (const auto it = c.UDP_TEXTURE_CLIENTS.find(client); it != c.UDP_TEXTURE_CLIENTS.end()) {
            removed = it->second;
            c.UDP_TEXTURE_CLIENTS.erase(it);
        }
    });
    if (removed) {
        log_line("[UDP-Tex] Unregistered client {}:{}", removed->ip, removed->port);
    } else {
        log_line("[UDP-Tex] Unregister called but client was not registered");
    }
    co_return;
}

}  // namespace

std::shared_ptr<FrameFanout> make_server_fanout(Server& server, LayoutTypeLookup layout_type) {
    FanoutSink sink;
    // Counts as running only with a bound WebSocket port, the running flag set, and the loop not
    // stopped. The lambdas capture server by reference, so the fan-out must not outlive it.
    sink.loop_running = [&server] {
        return server.ws_port() != 0 && server.state().SERVER_RUNNING && !server.loop().stopped();
    };
    sink.broadcast = [&server](std::string text) {
        // The text is moved into the posted task. The broadcast coroutine is then spawned on the
        // loop, and its failures are logged under "texture broadcast".
        asio::post(server.loop(), [&server, text = std::move(text)]() mutable {
            spawn_logged(server.loop().get_executor(), server.broadcast_to_clients(std::move(text)),
                         "texture broadcast");
        });
    };
    sink.send_frames = [&server](const TextureFrame& frame, std::vector<ClientPtr> clients) {
        // One post per frame, not per client; each client only gets a reference to the buffer.
        asio::post(server.loop(), [frame, clients = std::move(clients)] {
            for (const ClientPtr& client : clients) {
                client->offer_frame(frame);
            }
        });
    };
    FanoutOptions options;
    // A new locator is built on each call, so the folder is looked up again every time a "TEMP"
    // name is resolved.
    options.bridge_folder = [&server] {
        XPlaneLocator locator(server.state(), server.settings());
        return locator.get_xte_plugin_dir();
    };
    options.layout_type = std::move(layout_type);
    options.xplane_running = [&server] { return server.xplane_running(); };
    // make_shared provides the shared ownership that handler() needs for shared_from_this.
    return std::make_shared<FrameFanout>(server.state(), std::move(sink), std::move(options));
}

void attach_fanout(KVNReceiver& receiver, const std::shared_ptr<FrameFanout>& fanout) {
    // Each lambda holds a shared_ptr, so the fan-out lives as long as these handlers stay
    // installed on the receiver.
    receiver.set_on_windows_detected(
        [fanout](const WindowMap& windows, const std::string& aircraft, const std::string& status) {
            fanout->handle_windows_found(windows, aircraft, status);
        });
    receiver.set_on_airport_data(
        [fanout](const nlohmann::json& data) { fanout->handle_airport_data(data); });
}

void register_fanout_commands(Server& server) {
    // Assigning replaces any handler already registered under these names.
    auto& handlers = server.dispatcher().COMMAND_HANDLERS;
    handlers["udp_texture_register"] = [&server](const nlohmann::json& message,
                                                 const ClientPtr& client, CommandContext&) {
        return cmd_udp_texture_register(server, message, client);
    };
    handlers["udp_texture_unregister"] = [&server](const nlohmann::json&, const ClientPtr& client,
                                                   CommandContext&) {
        return cmd_udp_texture_unregister(server, client);
    };
}

}  // namespace korvane
