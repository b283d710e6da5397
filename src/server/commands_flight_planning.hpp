// Network thread (the settings-file edit runs on a worker thread). The flight-planning and
// load-manager commands: the pilot's identity, MSFS payload and fuel, SimLoad Manager's load
// figures and SimBrief import, and the flight plan request to the bridge plug-in. They never
// reply; argument values that do not convert throw (reported as a command error).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

class Server;

inline constexpr std::string_view SIMLOAD_SETTINGS_FILE = "simload_settings.txt";
inline constexpr std::string_view SIMLOAD_IMPORT_COMMAND =
    "FlyWithLua/SimloadManager/ImportSimbrief";
inline constexpr std::string_view FLYWITHLUA_RELOAD_COMMAND = "FlyWithLua/debugging/reload_scripts";
inline constexpr double KG_PER_PASSENGER = 80.0;

// "Resources/plugins/FlyWithLua/Modules/simload_settings.txt" inside the X-Plane folder.
std::filesystem::path simload_settings_path(const std::filesystem::path& xplane_folder);

// Puts simbrief_id=<id> into the settings file (replacing every existing simbrief_id line, or
// appending one), written through a temporary file so a crash never truncates it. False when
// the file already held that id and was left alone. Throws on I/O failure or for an id that
// would break the one-setting-per-line format.
bool write_simbrief_id_setting(const std::filesystem::path& settings_path, const std::string& id);

// At most `max_chars` characters (not bytes) of UTF-8 text, stripped of surrounding space.
std::string clip_identity(std::string_view text, std::size_t max_chars);

void register_flight_planning_commands(Server& server);

}  // namespace korvane
