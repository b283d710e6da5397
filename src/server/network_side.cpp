/*
 * Builds and runs the network thread. run_asyncio_loop puts a Server on the given io_context,
 * backed by a worker pool for blocking work. It then installs the add-on managers and the server's
 * own bridge texture link with its frame fan-out, and registers the periodic tasks and command
 * handlers. Only then does it spawn server_main and run the loop. The context builders hand the
 * simulator tasks lambdas that capture the Server by reference, so those contexts are valid only
 * while that Server lives. After loop.run() returns, teardown runs in a fixed order: the link, the
 * LOOP pointer, the pool, then the add-on managers.
 */
#include "server/network_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "addons/addon_commands.hpp"
#include "addons/prerequisites.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "layouts/database_manager.hpp"
#include "layouts/layout_commands.hpp"
#include "server/commands_flight_planning.hpp"
#include "server/commands_simulator.hpp"
#include "server/multiplayer.hpp"
#include "server/server.hpp"
#include "sim/msfs_link.hpp"
#include "sim/xcrafts_log.hpp"
#include "sim/xplane_link.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/frame_fanout.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/texture_commands.hpp"

namespace korvane {

namespace {

// Blocking work (web requests, file scans, installs) runs here, never on the loop.
constexpr int WORKER_THREADS = 4;

}  // namespace

// Copies the destinations once, but every other field is a lambda that asks the server at call
// time, so the tasks see the current simulator and database state.
XPlaneLinkContext xplane_link_context(Server& server) {
    XPlaneLinkContext ctx;
    ctx.state = &server.state();
    ctx.destinations = server.config().xplane_destinations;
    ctx.sleep = [&server](std::chrono::steady_clock::duration d) { return server.sleep(d); };
    ctx.broadcast = [&server](std::string text) {
        return server.broadcast_to_clients(std::move(text));
    };
    ctx.xplane_running = [&server] { return server.xplane_running(); };
    ctx.msfs_active = [&server] { return server.msfs_link_active(); };
    // Looks the aircraft key up in the layout database current at the moment of the call.
    ctx.plugin_info.layout_type = [&server](const std::string& db_key) {
        return layout_type_of(server.state().DB_MANAGER.copy().get(), db_key);
    };
    // The X-Crafts plan comes from the log beside the running simulator.
    ctx.plugin_info.flight_plan = [&server]() -> nlohmann::json {
        XPlaneLocator locator(server.state(), server.settings());
        const std::filesystem::path folder = locator.get_xplane_path();
        // An unknown simulator folder and an unreadable log both give an empty JSON array, never
        // an error.
        if (folder.empty()) {
            return nlohmann::json::array();
        }
        return parse_xcrafts_log(server.state(), folder).value_or(nlohmann::json::array());
    };
    // std::nullopt means no prerequisite manager is installed yet, as distinct from an empty
    // status.
    ctx.prereq_status = [&server]() -> std::optional<nlohmann::json> {
        const auto prereqs = server.state().PREREQ_MGR.copy();
        if (!prereqs) {
            return std::nullopt;
        }
        return prereqs->status_json();
    };
    // An aircraft change stops and resets the desktop windows' shared link.
    if (const std::shared_ptr<KVNReceiver> link = server.shared_kvn_receiver()) {
        // The lambdas hold the shared_ptr by value, so the link stays alive as long as the context
        // does. Without a shared link these three fields stay empty.
        ctx.plugin_info.bridge_running = [link] { return link->running(); };
        ctx.plugin_info.stop_bridge = [link] { link->stop(); };
        ctx.plugin_info.reset_bridge = [link] { link->reset(); };
    }
    return ctx;
}

// The three intervals come from ServerConfig, so tests can shorten them.
MsfsTaskContext msfs_task_context(Server& server) {
    MsfsTaskContext ctx;
    ctx.state = &server.state();
    ctx.msfs_running = [&server] { return server.msfs_running(); };
    ctx.sleep = [&server](std::chrono::steady_clock::duration d) { return server.sleep(d); };
    ctx.broadcast = [&server](std::string text) {
        return server.broadcast_to_clients(std::move(text));
    };
    ctx.read_interval = server.config().msfs_read_interval;
    ctx.retry_interval = server.config().msfs_retry_interval;
    ctx.idle_interval = server.config().msfs_idle_interval;
    return ctx;
}

// Registration order is the order server_main starts them. Each lambda builds its context only
// when the task is started, not here.
void register_periodic_tasks(Server& server) {
    server.add_task("discovery broadcaster", [&server] { return server.discovery_broadcaster(); });
    server.add_task("X-Plane UDP reader",
                    [&server] { return xplane_udp_reader(xplane_link_context(server)); });
    server.add_task("X-Plane subscription manager",
                    [&server] { return xplane_manager(xplane_link_context(server)); });
    server.add_task("MSFS link", [&server] { return msfs_broadcaster(msfs_task_context(server)); });
    server.add_task("WebFMC detection", [&server] { return server.webfmc_discovery(); });
    server.add_task("multiplayer reporter",
                    [&server] { return multiplayer_reporter(multiplayer_context(server)); });
    server.add_task("plugin auto-update", [&server] { return plugin_auto_update_task(server); });
}

// Each concern adds its own handlers to server.dispatcher().
void register_command_handlers(Server& server, const std::shared_ptr<FrameFanout>& fanout) {
    // Each concern adds its own registration call here.
    register_simulator_commands(server);
    register_flight_planning_commands(server);
    register_addon_commands(server);
    register_layout_commands(server);
    TextureCommandOptions texture_options;
    if (fanout) {
        // Every subscribing client installs the one fan-out handler, which serves them all.
        texture_options.make_frame_handler = [fanout](const ClientPtr&) {
            return fanout->handler();
        };
    }
    // Without a fan-out, make_frame_handler stays empty.
    register_texture_commands(server, std::move(texture_options));
    register_fanout_commands(server);
}

int run_asyncio_loop(boost::asio::io_context& loop, State& state, const SettingsStore& settings,
                     const DeploymentConfig& deployment, const NetworkCallbacks& callbacks) {
    // The pool must outlive the Server, which holds a reference to it; pool.join() below waits for
    // any blocking work still queued.
    boost::asio::thread_pool pool(WORKER_THREADS);
    Server server(loop, pool, state, settings,
                  ServerConfig::from_settings(state, settings, deployment));
    install_addon_managers(state, make_addon_managers(state, settings, deployment,
                                                      get_app_data_path() / PLUGINS_JSON_PATH));
    // The client server's own bridge link; it connects only when a client wants textures.
    KVNReceiverOptions link_options;
    link_options.xplane_running = [&server] { return server.xplane_running(); };
    auto texture_link = std::make_shared<KVNReceiver>(state, std::string(BRIDGE_TCP_HOST),
                                                      BRIDGE_TCP_PORT, link_options);
    server.set_kvn_receiver(texture_link);
    // The fan-out resolves an aircraft's layout type through the layout database current at each
    // call.
    const auto fanout = make_server_fanout(server, [&state](const std::string& aircraft) {
        return layout_type_of(state.DB_MANAGER.copy().get(), aircraft);
    });
    attach_fanout(*texture_link, fanout);
    register_periodic_tasks(server);
    register_command_handlers(server, fanout);
    // Set only after everything is built and registered, and cleared again once the loop has
    // stopped.
    state.LOOP = &loop;
    if (callbacks.on_built) {
        callbacks.on_built(server);
    }
    int status = 0;
    // The completion handler runs inside loop.run(), so `status` and `server` are still alive when
    // it writes to them.
    boost::asio::co_spawn(loop, server.server_main(),
                          [&](const std::exception_ptr& error, bool started) {
                              if (error) {
                                  log_line("[Server] The network side failed to start.");
                              }
                              // An exception out of server_main counts as a failed start: status
                              // becomes 1, and stop() makes the loop run out of work.
                              if (error || !started) {
                                  status = 1;
                                  server.stop();
                              }
                              if (callbacks.on_finished) {
                                  callbacks.on_finished(!error && started);
                              }
                          });
    // Returns once every spawned task and session has ended, normally after server.stop().
    loop.run();
    // The link's handlers reach into the server: end its reader before the server goes.
    server.set_kvn_receiver(nullptr);
    texture_link.reset();
    state.LOOP = nullptr;
    pool.join();
    // Released last, after the pool has finished any blocking work.
    release_addon_managers(state);
    return status;
}

}  // namespace korvane
