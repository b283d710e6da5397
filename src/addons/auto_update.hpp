// Worker threads (the checks block); the scheduler task runs on the network thread. The
// self-update check against the publishing server and the automatic update of installed
// add-ons. Failures are logged; nothing throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/constants.hpp"
#include "core/deployment.hpp"

namespace korvane {

class PrerequisitesManager;
class SkunkcraftsManager;

struct SelfUpdateResult {
    enum class Kind { update_available, up_to_date, failed };
    Kind kind = Kind::failed;
    std::string latest_version;  // the published version when one was read
};

// Fetches UPDATE_JSON_URL and compares build numbers with `current` (the server's VERSION).
// The window shows the notice; this only decides and logs.
SelfUpdateResult check_for_updates(const DeploymentConfig& deployment,
                                   std::string_view current = VERSION);

struct AutoUpdateEnvironment {
    std::function<std::filesystem::path()> xplane_folder;
    std::function<bool()> simulator_running;  // X-Plane or MSFS
    // The "Skunkcrafts Updater" switch.
    std::function<bool()> skunkcrafts_enabled = [] { return false; };
    // Asked to refresh the add-ons panel at the end of a run (the window queue's job).
    std::function<void()> refresh_ui;
    std::filesystem::path temp_root = std::filesystem::temp_directory_path();
    std::function<void(std::string_view step)> before_bridge_step;
};

// Updates the installed prerequisites that have a newer published version (never installs a
// missing one), then, when enabled, SkunkCrafts plug-ins. Blocks; false when skipped because a
// simulator runs.
bool auto_update_plugins(PrerequisitesManager& prereqs, const SkunkcraftsManager* skunk,
                         const AutoUpdateEnvironment& environment);

}  // namespace korvane
