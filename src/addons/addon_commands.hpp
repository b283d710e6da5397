// Network thread (the handlers and tasks); the blocking work they start runs on the worker pool
// or the installer's own threads. The clients' add-on commands ("install_prereqs", "skunk_*"),
// the "skunk_status" broadcast and the periodic auto-update. Failures are logged, never thrown
// into the dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "addons/auto_update.hpp"

namespace korvane {

class Server;
class State;
class SettingsStore;
class DeploymentConfig;
class PluginManager;
class PrerequisitesManager;
class SkunkcraftsManager;

struct AddonManagers {
    std::shared_ptr<PluginManager> registry;
    std::shared_ptr<PrerequisitesManager> prereqs;
    std::shared_ptr<SkunkcraftsManager> skunk;
};

// The managers of the network side: registry file in the application-data folder, the
// X-Plane folder and process from the locator. Stored in the state record (PREREQ_MGR,
// SKUNK_MGR) until `release_addon_managers`.
AddonManagers make_addon_managers(State& state, const SettingsStore& settings,
                                  const DeploymentConfig& deployment,
                                  const std::filesystem::path& registry_file);
void install_addon_managers(State& state, const AddonManagers& managers);
// Clears the state's references; installs still running are joined when the last one goes.
void release_addon_managers(State& state);

void register_addon_commands(Server& server);

// The server operations behind the commands.
nlohmann::json do_skunk_refresh_sync(Server& server);
boost::asio::awaitable<void> handle_skunk_refresh(Server& server);
boost::asio::awaitable<void> handle_skunk_update(Server& server, std::string item_id);
boost::asio::awaitable<void> handle_skunk_toggle_beta(Server& server, std::string item_id,
                                                      bool enable_beta);

struct AutoUpdateTiming {
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(5);
    std::chrono::steady_clock::duration interval = std::chrono::hours(1);
};

// Headless auto-update: when "AutoUpdatePlugins" is on, runs the add-on auto-update
// `first_delay` after start and then every `interval` while no simulator runs.
boost::asio::awaitable<void> plugin_auto_update_task(Server& server, AutoUpdateTiming timing = {});

}  // namespace korvane
