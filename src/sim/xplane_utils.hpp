// Any thread. Is a simulator running, and where is X-Plane installed? Every failure gives
// the negative answer (false or an empty path); nothing throws.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "platform/os.hpp"
#include "platform/process_info.hpp"
#include "platform/registry.hpp"

namespace korvane {

class State;
class SettingsStore;

// Cheap enough for ten calls a second: a window-class query on Windows, a /proc name scan
// elsewhere.
bool is_xplane_running();
bool is_msfs_running();

// Finds the X-Plane folder and the bridge plug-in's folder inside it, caching the answers
// in the state record. Its sources of truth are injectable so every rule can be checked.
class XPlaneLocator {
  public:
    struct Sources {
        std::function<std::vector<platform::ProcessEntry>()> processes = [] {
            return platform::list_processes(true);
        };
        EnvLookup env = process_env;
        platform::Os os = platform::CURRENT_OS;
        std::shared_ptr<const platform::RegistryReader> registry = platform::system_registry();
    };

    XPlaneLocator(State& state, const SettingsStore& settings);
    XPlaneLocator(State& state, const SettingsStore& settings, Sources sources);

    // The folder of the running X-Plane process, or empty.
    std::filesystem::path get_xplane_path();
    // The first installed copy in the usual places for this platform, or empty.
    std::filesystem::path find_xplane_via_registry() const;
    // The X-Plane folder: once found it stays for the life of the process.
    std::filesystem::path resolve_xplane_path();
    // "Resources/plugins/KorvaneBridge" inside the X-Plane folder, or empty.
    std::filesystem::path get_xte_plugin_dir();

  private:
    State& state_;
    const SettingsStore& settings_;
    Sources sources_;
};

// The folder holding the executable: the folder of "X-Plane.app" for a macOS bundle.
std::filesystem::path xplane_folder_of_executable(const std::filesystem::path& exe);

}  // namespace korvane
