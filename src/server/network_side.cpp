#include "server/network_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "server/server.hpp"
#include "sim/xcrafts_log.hpp"
#include "sim/xplane_link.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/texture_commands.hpp"

namespace korvane {

namespace {

// Blocking work (web requests, file scans, installs) runs here, never on the loop.
constexpr int WORKER_THREADS = 4;

}  // namespace

XPlaneLinkContext xplane_link_context(Server& server) {
    XPlaneLinkContext ctx;
    ctx.state = &server.state();
    ctx.sleep = [&server](std::chrono::steady_clock::duration d) { return server.sleep(d); };
    ctx.broadcast = [&server](std::string text) {
        return server.broadcast_to_clients(std::move(text));
    };
    ctx.xplane_running = [&server] { return server.xplane_running(); };
    ctx.msfs_active = [&server] { return server.msfs_link_active(); };
    // The X-Crafts plan comes from the log beside the running simulator.
    ctx.plugin_info.flight_plan = [&server]() -> nlohmann::json {
        XPlaneLocator locator(server.state(), server.settings());
        const std::filesystem::path folder = locator.get_xplane_path();
        if (folder.empty()) {
            return nlohmann::json::array();
        }
        return parse_xcrafts_log(server.state(), folder).value_or(nlohmann::json::array());
    };
    // An aircraft change stops and resets the desktop windows' shared link.
    if (const std::shared_ptr<KVNReceiver> link = server.shared_kvn_receiver()) {
        ctx.plugin_info.bridge_running = [link] { return link->running(); };
        ctx.plugin_info.stop_bridge = [link] { link->stop(); };
        ctx.plugin_info.reset_bridge = [link] { link->reset(); };
    }
    return ctx;
}

void register_periodic_tasks(Server& server) {
    server.add_task("discovery broadcaster", [&server] { return server.discovery_broadcaster(); });
    server.add_task("X-Plane UDP reader",
                    [&server] { return xplane_udp_reader(xplane_link_context(server)); });
    server.add_task("X-Plane subscription manager",
                    [&server] { return xplane_manager(xplane_link_context(server)); });
    server.add_task("WebFMC detection", [&server] { return server.webfmc_discovery(); });
}

void register_command_handlers(Server& server) {
    // Each concern adds its own registration call here.
    register_texture_commands(server);
}

int run_asyncio_loop(boost::asio::io_context& loop, State& state, const SettingsStore& settings,
                     const DeploymentConfig& deployment, const NetworkCallbacks& callbacks) {
    boost::asio::thread_pool pool(WORKER_THREADS);
    Server server(loop, pool, state, settings,
                  ServerConfig::from_settings(state, settings, deployment));
    // The client server's own bridge link; it connects only when a client wants textures.
    KVNReceiverOptions link_options;
    link_options.xplane_running = [&server] { return server.xplane_running(); };
    auto texture_link = std::make_shared<KVNReceiver>(state, std::string(BRIDGE_TCP_HOST),
                                                      BRIDGE_TCP_PORT, link_options);
    server.set_kvn_receiver(texture_link);
    register_periodic_tasks(server);
    register_command_handlers(server);
    state.LOOP = &loop;
    if (callbacks.on_built) {
        callbacks.on_built(server);
    }
    int status = 0;
    boost::asio::co_spawn(loop, server.server_main(),
                          [&](const std::exception_ptr& error, bool started) {
                              if (error) {
                                  log_line("[Server] The network side failed to start.");
                              }
                              if (error || !started) {
                                  status = 1;
                                  server.stop();
                              }
                              if (callbacks.on_finished) {
                                  callbacks.on_finished(!error && started);
                              }
                          });
    loop.run();
    // The link's handlers reach into the server: end its reader before the server goes.
    server.set_kvn_receiver(nullptr);
    texture_link.reset();
    state.LOOP = nullptr;
    pool.join();
    return status;
}

}  // namespace korvane
