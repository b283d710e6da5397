/*
 * Builds the add-on managers, publishes them into State, and registers the Skunkcrafts and
 * prerequisites commands, plus a periodic plugin auto-update loop. Each Skunkcrafts command starts
 * a coroutine on the server loop and returns at once. The coroutine runs the slow manager call on
 * the server pool through run_blocking, then rebuilds the item list and broadcasts it as
 * "skunk_status". The managers are read from State's PREREQ_MGR and SKUNK_MGR, and each handler
 * returns early when its manager is null. Update and beta-toggle find items only in SKUNK_CACHE,
 * which only a refresh fills, so they do nothing until a refresh has run.
 */
#include "addons/addon_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "addons/plugin_manager.hpp"
#include "addons/prerequisites.hpp"
#include "addons/skunkcrafts.hpp"
#include "core/async.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "server/server.hpp"
#include "sim/xplane_utils.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the key is missing or the value is not a string, so callers can use
// empty to mean "no value".
std::string text_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Rebuilds an item from a cached entry as written by do_skunk_refresh_sync. Missing text fields
// become empty, missing flags become false, and cfg_data values that are not strings are dropped.
SkunkItem item_from_json(const nlohmann::json& entry) {
    SkunkItem item;
    item.id = text_member(entry, "id");
    item.name = text_member(entry, "name");
    item.local_version = text_member(entry, "local_version");
    item.path = text_member(entry, "path");
    item.is_beta = entry.value("is_beta", false);
    item.has_beta = entry.value("has_beta", false);
    item.category = text_member(entry, "category");
    if (const auto cfg = entry.find("cfg_data"); cfg != entry.end() && cfg->is_object()) {
        for (const auto& [key, value] : cfg->items()) {
            if (value.is_string()) {
                item.cfg_data[key] = value.get<std::string>();
            }
        }
    }
    return item;
}

// Returns a copy of the first cache entry whose "id" matches, or nullopt when there is no match or
// the cache is empty.
std::optional<nlohmann::json> cached_item(State& state, const std::string& item_id) {
    return state.SKUNK_CACHE.with(
        [&](const nlohmann::json& cache) -> std::optional<nlohmann::json> {
            for (const auto& entry : cache) {
                if (text_member(entry, "id") == item_id) {
                    return entry;
                }
            }
            return std::nullopt;
        });
}

// Resolves the folder again on every call, so a changed setting takes effect on the next refresh.
fs::path xplane_folder_of(Server& server) {
    XPlaneLocator locator(server.state(), server.settings());
    return locator.resolve_xplane_path();
}

// The fallback is passed to the settings store, so each caller picks its own default:
// AutoUpdatePlugins uses 0 (off) and SkunkcraftsUpdater uses 1 (on).
bool setting_on(const SettingsStore& settings, std::string_view key, int fallback) {
    return setting_to_bool(settings.get_reg_value(key, fallback));
}

}  // namespace

// The prerequisites manager shares the registry. Its xplane_folder lambda holds references to
// state and settings, so both must outlive the manager. The Skunkcrafts manager gets a pointer to
// DEBUG_MODE rather than a copy of its value.
AddonManagers make_addon_managers(State& state, const SettingsStore& settings,
                                  const DeploymentConfig& deployment,
                                  const fs::path& registry_file) {
    AddonManagers managers;
    managers.registry = std::make_shared<PluginManager>(registry_file, deployment);
    PrereqEnvironment environment;
    environment.xplane_folder = [&state, &settings] {
        XPlaneLocator locator(state, settings);
        return locator.resolve_xplane_path();
    };
    environment.xplane_running = [] { return is_xplane_running(); };
    managers.prereqs = std::make_shared<PrerequisitesManager>(managers.registry, environment);
    managers.skunk = std::make_shared<SkunkcraftsManager>(deployment, &state.DEBUG_MODE);
    return managers;
}

void install_addon_managers(State& state, const AddonManagers& managers) {
    state.PREREQ_MGR.set(managers.prereqs);
    state.SKUNK_MGR.set(managers.skunk);
}

// After this, copy() returns null, so any running handler or auto-update run stops at its null
// check.
void release_addon_managers(State& state) {
    state.PREREQ_MGR.set(nullptr);
    state.SKUNK_MGR.set(nullptr);
}

// Blocking. It is called on a pool thread by handle_skunk_refresh. With no manager it returns an
// empty array and leaves the cache as it was. Items are listed plugins first, then aircraft, then
// scenery, and each one gets its own update check.
nlohmann::json do_skunk_refresh_sync(Server& server) {
    State& state = server.state();
    const auto skunk = state.SKUNK_MGR.copy();
    if (!skunk) {
        return nlohmann::json::array();
    }
    const fs::path xplane = xplane_folder_of(server);
    log_line("DEBUG SC: Refreshing Skunkcrafts from {}", xplane.string());
    SkunkScan scan = skunk->find_all_skunk_items(xplane);
    std::vector<SkunkItem> all = std::move(scan.plugins);
    all.insert(all.end(), scan.aircraft.begin(), scan.aircraft.end());
    all.insert(all.end(), scan.scenery.begin(), scan.scenery.end());
    nlohmann::json list = nlohmann::json::array();
    for (const SkunkItem& item : all) {
        const SkunkUpdateCheck check = skunk->check_for_update(item);
        nlohmann::json entry = skunk_item_json(item);
        entry["has_update"] = check.has_update;
        // An empty remote version falls back to the local one, so an item with no remote answer
        // shows matching versions.
        entry["remote_version"] =
            check.remote_version.empty() ? item.local_version : check.remote_version;
        entry["dl_url"] =
            check.base_url.empty() ? nlohmann::json() : nlohmann::json(check.base_url);
        entry["needs_repair"] = check.needs_repair;
        log_line("DEBUG SC: {} -> Update: {}, Repair: {}", item.name, check.has_update,
                 check.needs_repair);
        list.push_back(std::move(entry));
    }
    // Replaces the whole cache, so items that have disappeared stop being valid targets for update
    // and toggle.
    state.SKUNK_CACHE.set(list);
    return list;
}

boost::asio::awaitable<void> handle_skunk_refresh(Server& server) {
    log_line("DEBUG SC: Starting Async Refresh...");
    auto work = [&server] { return do_skunk_refresh_sync(server); };
    nlohmann::json list = co_await run_blocking(server.pool(), std::move(work));
    log_line("DEBUG SC: Refresh done. Found {} items.", list.size());
    // ordered_json keeps "type" ahead of "data" in the sent text.
    const nlohmann::ordered_json message{{"type", "skunk_status"}, {"data", std::move(list)}};
    co_await server.broadcast_to_clients(message.dump());
}

boost::asio::awaitable<void> handle_skunk_update(Server& server, std::string item_id) {
    const auto entry = cached_item(server.state(), item_id);
    if (!entry) {
        log_line("DEBUG SC: Update requested for unknown ID {}", item_id);
        co_return;
    }
    const auto skunk = server.state().SKUNK_MGR.copy();
    if (!skunk) {
        co_return;
    }
    const SkunkItem item = item_from_json(*entry);
    // Uses the download URL from the last refresh, not a fresh lookup.
    const std::string base_url = text_member(*entry, "dl_url");
    log_line("DEBUG SC: Updating {}...", item.name);
    // Failures are turned into a text on the worker: no co_await sits inside a try block.
    auto work = [skunk, item, base_url]() -> std::pair<bool, std::string> {
        try {
            return {skunk->update_plugin(item, base_url), std::string()};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    const auto [ok, error] = co_await run_blocking(server.pool(), std::move(work));
    // A thrown error is checked before the boolean result, since the worker returns false together
    // with the error text.
    if (!error.empty()) {
        log_line("DEBUG SC: Update error for {}: {}", item.name, error);
        co_return;
    }
    if (!ok) {
        log_line("DEBUG SC: Update Failed for {}", item.name);
        co_return;
    }
    log_line("DEBUG SC: Update Success for {}", item.name);
    // Refreshes only after a successful update, so clients get the new versions in the broadcast.
    co_await handle_skunk_refresh(server);
}

boost::asio::awaitable<void> handle_skunk_toggle_beta(Server& server, std::string item_id,
                                                      bool enable_beta) {
    const auto entry = cached_item(server.state(), item_id);
    const auto skunk = server.state().SKUNK_MGR.copy();
    if (!entry || !skunk) {
        co_return;
    }
    const std::string name = text_member(*entry, "name");
    const fs::path folder = text_member(*entry, "path");
    log_line("DEBUG SC: Toggling Beta for {} to {}", name, enable_beta);
    auto work = [skunk, folder, enable_beta] { return skunk->toggle_beta(folder, enable_beta); };
    // The result of toggle_beta is not checked; a refresh and broadcast follow in every case.
    co_await run_blocking(server.pool(), std::move(work));
    co_await handle_skunk_refresh(server);
}

void register_addon_commands(Server& server) {
    auto& handlers = server.dispatcher().COMMAND_HANDLERS;
    handlers["install_prereqs"] = [&server](const nlohmann::json&, const ClientPtr&,
                                            CommandContext&) -> boost::asio::awaitable<void> {
        log_line("DEBUG: Client requested Install All Prerequisites");
        if (const auto prereqs = server.state().PREREQ_MGR.copy()) {
            // The install is not awaited; only the completion callback logs when it finishes.
            prereqs->install_all_missing([] { log_line("Remote Install All Complete"); });
        }
        co_return;
    };
    handlers["skunk_refresh"] = [&server](const nlohmann::json&, const ClientPtr&,
                                          CommandContext&) -> boost::asio::awaitable<void> {
        // Spawned, not awaited, so the command handler returns before the pool work ends.
        spawn_logged(server.loop().get_executor(), handle_skunk_refresh(server), "skunk_refresh");
        co_return;
    };
    handlers["skunk_update"] = [&server](const nlohmann::json& message, const ClientPtr&,
                                         CommandContext&) -> boost::asio::awaitable<void> {
        const std::string id = text_member(message, "id");
        if (!id.empty()) {
            spawn_logged(server.loop().get_executor(), handle_skunk_update(server, id),
                         "skunk_update");
        }
        co_return;
    };
    handlers["skunk_toggle_beta"] = [&server](const nlohmann::json& message, const ClientPtr&,
                                              CommandContext&) -> boost::asio::awaitable<void> {
        const std::string id = text_member(message, "id");
        const auto flag = message.find("enable_beta");
        // Only a JSON boolean true enables beta. A missing key, or a string such as "true", gives
        // false.
        const bool enable = flag != message.end() && flag->is_boolean() && flag->get<bool>();
        if (!id.empty()) {
            spawn_logged(server.loop().get_executor(), handle_skunk_toggle_beta(server, id, enable),
                         "skunk_toggle_beta");
        }
        co_return;
    };
}

boost::asio::awaitable<void> plugin_auto_update_task(Server& server, AutoUpdateTiming timing) {
    const auto simulator_running = [&server] {
        return server.xplane_running() || is_msfs_running();
    };
    // Reads the managers again on each run, so a release between runs is seen. When the
    // Skunkcrafts manager is null, skunk.get() passes a null pointer to auto_update_plugins.
    const auto run = [&server, simulator_running]() -> boost::asio::awaitable<void> {
        const auto prereqs = server.state().PREREQ_MGR.copy();
        if (!prereqs) {
            co_return;
        }
        const auto skunk = server.state().SKUNK_MGR.copy();
        AutoUpdateEnvironment environment;
        // These lambdas hold a reference to server and are copied into the worker, so server must
        // outlive each run.
        environment.xplane_folder = [&server] { return xplane_folder_of(server); };
        environment.simulator_running = simulator_running;
        environment.skunkcrafts_enabled = [&server] {
            return setting_on(server.settings(), "SkunkcraftsUpdater", 1);
        };
        environment.temp_root = prereqs->environment().temp_root;
        auto work = [prereqs, skunk, environment] {
            return auto_update_plugins(*prereqs, skunk.get(), environment);
        };
        co_await run_blocking(server.pool(), std::move(work));
    };
    // When sleep returns false, the task ends without any further check.
    if (!co_await server.sleep(timing.first_delay)) {
        co_return;
    }
    // The first run does not check the simulator here itself; the environment passed in carries
    // simulator_running instead.
    if (setting_on(server.settings(), "AutoUpdatePlugins", 0)) {
        co_await run();
    }
    for (;;) {
        const bool awake = co_await server.sleep(timing.interval);
        if (!awake) {
            co_return;
        }
        // The setting is read again every interval, so turning it on or off takes effect at the
        // next wake-up.
        if (!setting_on(server.settings(), "AutoUpdatePlugins", 0)) {
            continue;
        }
        if (simulator_running()) {
            log_line("Hourly Update Check: Skipped (Simulator is active)");
            continue;
        }
        log_line("Hourly Update Check: Simulator idle, checking for updates...");
        co_await run();
    }
}

}  // namespace korvane
