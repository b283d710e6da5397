// Main thread. The composition root: builds the state record, the settings store, the log
// capture and the deployment configuration in dependency order, then runs the server.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "core/analytics.hpp"
#include "core/constants.hpp"
#include "core/deployment.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "layouts/layout_startup.hpp"
#include "platform/instance.hpp"
#include "server/network_side.hpp"
#include "server/server.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/kvn_receiver.hpp"

namespace {

using namespace korvane;

struct Options {
    bool headless = false;
    bool debug = false;
    bool version = false;
};

void report_settings_problems(const std::filesystem::path& app_data, const SettingsStore& store) {
    std::error_code ec;
    if (!std::filesystem::is_directory(app_data, ec)) {
        log_line(
            "[Settings] Cannot create the settings folder {}; defaults are used and "
            "changes are not kept",
            app_data.string());
        return;
    }
    if (const auto* json_store = dynamic_cast<const JsonSettingsStore*>(&store)) {
        if (const std::string problem = json_store->problem(); !problem.empty()) {
            log_line("[Settings] {} {}; defaults are used", json_store->file().string(), problem);
        }
    }
}

void report_simulator(State& state, const SettingsStore& settings) {
    log_line("[XPlane] X-Plane is {}", is_xplane_running() ? "running" : "not running");
    XPlaneLocator locator(state, settings);
    const auto folder = locator.resolve_xplane_path();
    if (folder.empty()) {
        log_line("[XPlane] X-Plane folder not found");
        return;
    }
    log_line("[XPlane] X-Plane folder: {}", folder.string());
    const auto bridge = locator.get_xte_plugin_dir();
    if (bridge.empty()) {
        log_line("[XPlane] Bridge plug-in folder not found in {}",
                 (folder / "Resources" / "plugins" / BRIDGE_PLUGIN_FOLDER).string());
    } else {
        log_line("[XPlane] Bridge plug-in folder: {}", bridge.string());
    }
}

// Runs the network side on this thread's event loop until a stop signal, or until a required
// port cannot be bound (then the status is non-zero).
int run_headless(State& state, const SettingsStore& settings, const DeploymentConfig& deployment,
                 boost::asio::io_context& loop, boost::asio::signal_set& signals) {
    boost::asio::steady_timer watchdog(loop);
    // The bridge link the desktop windows share; the telemetry reader resets it when the
    // aircraft changes.
    const auto shared_texture_link = std::make_shared<KVNReceiver>(state);
    NetworkCallbacks callbacks;
    callbacks.on_built = [&](Server& server) {
        // Plain layout files left by older plug-ins become scrambled ones, once, off the loop.
        schedule_layout_migration(server, std::chrono::milliseconds(500));
        server.set_shared_kvn_receiver(shared_texture_link);
        signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
            if (ec) {
                return;
            }
            log_line("[Server] Signal {} received, stopping.", signal_number);
            server.stop();
            // Everything ends by itself once its sockets close; if something does not, the
            // process still leaves promptly.
            watchdog.expires_after(std::chrono::seconds(3));
            watchdog.async_wait([](const boost::system::error_code& wait_ec) {
                if (!wait_ec) {
                    log_line("[Server] Shutdown did not finish in time; leaving now.");
                    std::fflush(stdout);
                    std::_Exit(0);
                }
            });
        });
    };
    callbacks.on_finished = [&](bool) {
        signals.cancel();
        watchdog.cancel();
    };
    return run_asyncio_loop(loop, state, settings, deployment, callbacks);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Korvane Server: links X-Plane and MSFS to the Korvane tablet apps."};
    app.add_flag("--headless", options.headless,
                 "Run the network side without a window; log lines go to standard output");
    app.add_flag("--debug", options.debug,
                 "Debug mode: show debug lines and write them to logs/kvn_server_<time>.log");
    app.add_flag("--version", options.version, "Print the version and exit");
    CLI11_PARSE(app, argc, argv);

    if (options.version) {
        std::printf("Korvane Server %.*s\n", static_cast<int>(VERSION.size()), VERSION.data());
        return 0;
    }

    // Catch the stop signals before anything else, so one that arrives during start-up still
    // ends the program cleanly instead of killing it.
    boost::asio::io_context loop;
    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);

    const std::filesystem::path app_data = get_app_data_path();
    const std::unique_ptr<SettingsStore> settings = open_settings_store(app_data);
    State state(get_installation_id(), lookup_ws_port(*settings));

    // The log capture comes first, then the lock: a second instance leaves without a word.
    QueueLogger logger(state.DEBUG_MODE);
    logger.set_console(stdout);
    install_logger(&logger);
    if (!enforce_single_instance(state)) {
        return 0;
    }

    load_start_settings(state, *settings);
    if (options.debug) {
        state.DEBUG_MODE = true;
    }

    log_line("Korvane Server {} starting{}", VERSION, options.headless ? " (headless)" : "");
    if (!options.headless) {
        log_line("The desktop interface is not built yet; running headless.");
    }
    report_settings_problems(app_data, *settings);

    const DeploymentConfig deployment = DeploymentConfig::load(default_deployment_file());
    for (const std::string& warning : deployment.warnings()) {
        log_line("{}", warning);
    }
    log_line("[Server] WebSocket port {}; debug mode {}", state.WS_PORT,
             state.DEBUG_MODE ? "on" : "off");

    report_simulator(state, *settings);
    // Headless runs have no window to post the start event from, so it goes out now.
    const Analytics analytics(state.ANONYMOUS_ID, AnalyticsConfig::from_deployment(deployment));
    try {
        analytics.log_event("app_open", {{"component", "server"}, {"engagement_time_msec", 100}});
    } catch (const std::exception& e) {
        log_line("Analytics Warning: {}", e.what());
    }
    const int status = run_headless(state, *settings, deployment, loop, signals);
    install_logger(nullptr);
    return status;
}
