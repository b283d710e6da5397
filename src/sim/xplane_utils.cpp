/*
 * Answers whether a simulator process is running and finds the simulator's install folder.
 * `resolve_xplane_path` tries four sources in turn: its cached answer, the configured "XPlanePath"
 * setting, the folder of a running process (`get_xplane_path`), and then fixed per-platform
 * folders or, on Windows, registry entries (`find_xplane_via_registry`). The first folder found is
 * stored in the shared `State` record. `get_xte_plugin_dir` builds on that folder. Process list,
 * environment, OS and registry all come from `sources_`, so tests can replace each of them.
 */
#include "sim/xplane_utils.hpp"

#include <algorithm>
#include <system_error>

#include "core/constants.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/windows_query.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The `error_code` overload turns permission errors and unreadable paths into "absent" instead of
// throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Each char goes through `unsigned char` because `std::tolower` on a negative char value is
// undefined.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Each value name under this current-user key is treated as a folder path. The values' data is
// never read.
constexpr const char* XPLANE_LOCATIONS_KEY = "Software\\Laminar Research\\X-Plane Locations";
constexpr const char* STEAM_UNINSTALL_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App ";
// Order matters: the first id whose install location qualifies wins.
constexpr const char* STEAM_APP_IDS[] = {"2014780", "269950"};  // X-Plane 12, then 11

// An empty string is rejected first; otherwise the check would test "X-Plane.exe" relative to the
// working directory.
bool qualifies_windows(const std::string& folder) {
    return !folder.empty() && path_exists(fs::path(folder) / "X-Plane.exe");
}

}  // namespace

bool is_xplane_running() {
    if constexpr (platform::CURRENT_OS == platform::Os::Windows) {
        // A definite answer from the window query, true or false, is final. Only when it gives no
        // answer does the process-name scan decide.
        if (const auto found = platform::top_level_window_exists("X-System")) {
            return *found;
        }
        return platform::any_process_name_contains("x-plane.exe");
    }
    return platform::any_process_name_contains("x-plane");
}

bool is_msfs_running() {
    if constexpr (platform::CURRENT_OS == platform::Os::Windows) {
        if (const auto found = platform::top_level_window_exists("AceApp")) {
            return *found;
        }
        return platform::any_process_name_contains("flightsimulator.exe");
    }
    return false;
}

// Example: "/Applications/X-Plane 12/X-Plane.app/Contents/MacOS/X-Plane" has parent
// ".../Contents/MacOS". Three levels up from there is "/Applications/X-Plane 12", the folder
// holding the bundle. Any other path is returned as its parent unchanged.
fs::path xplane_folder_of_executable(const fs::path& exe) {
    fs::path folder = exe.parent_path();
    std::string text = folder.generic_string();
    // Backslashes are normalised so the "Contents/MacOS" search also matches Windows-style
    // separators.
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.find("Contents/MacOS") != std::string::npos) {
        folder = fs::path(text).parent_path().parent_path().parent_path();
        if (folder.generic_string().ends_with(".app")) {
            folder = folder.parent_path();
        }
    }
    return folder;
}

XPlaneLocator::XPlaneLocator(State& state, const SettingsStore& settings)
    : XPlaneLocator(state, settings, Sources{}) {}

XPlaneLocator::XPlaneLocator(State& state, const SettingsStore& settings, Sources sources)
    : state_(state), settings_(settings), sources_(std::move(sources)) {}

fs::path XPlaneLocator::get_xplane_path() {
    const fs::path cached = state_.CACHED_XCRAFTS_PATH.copy();
    // The cached folder is reused only while the log file is still there, so a moved or deleted
    // install is searched for again.
    if (!cached.empty() && path_exists(cached / XCRAFTS_LOG_FILENAME)) {
        return cached;
    }
    // The match text follows `sources_.os` rather than the build platform, so tests can simulate
    // any OS.
    const std::string fragment = sources_.os == platform::Os::Windows ? "x-plane.exe" : "x-plane";
    for (const platform::ProcessEntry& process : sources_.processes()) {
        // Entries without an executable path cannot be located and are skipped. The name is
        // lowered so the match ignores case.
        if (process.exe_path.empty() || lower(process.name).find(fragment) == std::string::npos) {
            continue;
        }
        const fs::path folder = xplane_folder_of_executable(process.exe_path);
        // The first qualifying folder is stored in `CACHED_XCRAFTS_PATH`, which is separate from
        // the `CACHED_XPLANE_PATH` used by `resolve_xplane_path`.
        if (path_exists(folder / XCRAFTS_LOG_FILENAME) || path_exists(folder / "Resources")) {
            state_.CACHED_XCRAFTS_PATH.set(folder);
            return folder;
        }
    }
    return {};
}

fs::path XPlaneLocator::find_xplane_via_registry() const {
    // With HOME unset or empty, the home candidates become relative to the working directory ".".
    const auto home = [&] {
        const auto h = sources_.env("HOME");
        return fs::path(h && !h->empty() ? *h : std::string("."));
    }();
    switch (sources_.os) {
        case platform::Os::Linux: {
            // Roots are tried in order, and within each root version 12 before 11.
            const fs::path roots[] = {home, home / ".steam/steam/steamapps/common",
                                      home / ".local/share/Steam/steamapps/common"};
            for (const fs::path& root : roots) {
                for (const char* name : {"X-Plane 12", "X-Plane 11"}) {
                    const fs::path folder = root / name;
                    if (path_exists(folder / "X-Plane-x86_64") ||
                        path_exists(folder / "X-Plane.exe")) {
                        return folder;
                    }
                }
            }
            return {};
        }
        case platform::Os::MacOS: {
            const fs::path roots[] = {"/Applications", home / "Desktop", home};
            for (const fs::path& root : roots) {
                for (const char* name : {"X-Plane 12", "X-Plane 11"}) {
                    const fs::path folder = root / name;
                    if (path_exists(folder / "X-Plane.app")) {
                        return folder;
                    }
                }
            }
            return {};
        }
        // Windows leaves the switch and goes on to the registry searches below.
        case platform::Os::Windows:
            break;
    }
    const auto& registry = *sources_.registry;
    for (std::string folder :
         registry.value_names(platform::RegistryHive::CurrentUser, XPLANE_LOCATIONS_KEY)) {
        // Forward slashes become backslashes before the executable check.
        std::replace(folder.begin(), folder.end(), '/', '\\');
        if (qualifies_windows(folder)) {
            return folder;
        }
    }
    for (const char* app_id : STEAM_APP_IDS) {
        // Both registry views are tried for each id, so a 64-bit or 32-bit uninstall entry is
        // found.
        for (const auto view : {platform::RegistryView::Native, platform::RegistryView::Wow32}) {
            const auto location = registry.read_string(platform::RegistryHive::LocalMachine,
                                                       std::string(STEAM_UNINSTALL_KEY) + app_id,
                                                       "InstallLocation", view);
            if (location && qualifies_windows(*location)) {
                return *location;
            }
        }
    }
    return {};
}

fs::path XPlaneLocator::resolve_xplane_path() {
    // Once cached, the folder is returned without checking that it still exists.
    if (fs::path cached = state_.CACHED_XPLANE_PATH.copy(); !cached.empty()) {
        return cached;
    }
    const std::string configured = setting_to_text(settings_.get_reg_value("XPlanePath", ""));
    // A configured folder without any of the three markers is ignored silently, and detection
    // continues.
    if (!configured.empty()) {
        const fs::path folder(configured);
        if (path_exists(folder / "Resources") || path_exists(folder / "X-Plane.exe") ||
            path_exists(folder / "X-Plane.app")) {
            state_.CACHED_XPLANE_PATH.set(folder);
            return folder;
        }
    }
    fs::path found = get_xplane_path();
    if (found.empty()) {
        found = find_xplane_via_registry();
    }
    // An empty result is not cached, so the next call searches again.
    if (!found.empty()) {
        state_.CACHED_XPLANE_PATH.set(found);
    }
    return found;
}

fs::path XPlaneLocator::get_xte_plugin_dir() {
    // Any `std::exception` from the settings, process or registry calls becomes an empty path.
    try {
        const fs::path xplane = resolve_xplane_path();
        if (xplane.empty()) {
            return {};
        }
        const fs::path plugins = xplane / "Resources" / "plugins";
        std::error_code ec;
        if (!fs::is_directory(plugins, ec)) {
            return {};
        }
        const fs::path bridge = plugins / BRIDGE_PLUGIN_FOLDER;
        return fs::is_directory(bridge, ec) ? bridge : fs::path();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace korvane
