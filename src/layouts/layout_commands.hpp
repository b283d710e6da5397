// Network thread. The tablets' layout commands: the global touch layout, per-aircraft layouts in
// the layout database, the repository refresh, the aircraft export and the dataref search.
// Database, file and network work runs on the worker pool; failures are logged and answered
// with "success" false (or, where the protocol says so, no reply at all).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane {

class Server;

struct LayoutCommandPaths {
    // Folder of "touch_zones.json" (the program's own folder).
    std::filesystem::path program_dir;
    // "KVN_Exports" on the user's desktop.
    std::filesystem::path export_dir;
};

LayoutCommandPaths default_layout_command_paths();

// An id that is safe to use as a file name inside the export folder: not empty, no path
// separator, drive colon, NUL or "..". Returns why not, or nothing when it is safe.
std::optional<std::string> unsafe_export_id_reason(const std::string& aircraft_id);

void register_layout_commands(Server& server,
                              LayoutCommandPaths paths = default_layout_command_paths());

}  // namespace korvane
