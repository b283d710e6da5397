// Any thread. Where the program keeps its files. Never throws: a folder that cannot be
// created is still returned (its users then fail on their own and say so).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/os.hpp"

namespace korvane {

// Environment lookup, injectable so the folder rules can be checked for every platform.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// "KorvaneServer" under %APPDATA% (Windows), ~/Library/Application Support (macOS) or
// ~/.config (elsewhere), created when asked for.
std::filesystem::path get_app_data_path(const EnvLookup& env = process_env,
                                        platform::Os os = platform::CURRENT_OS);
// Where the folders above would be, without creating anything.
std::filesystem::path app_data_path_for(std::string_view folder_name, const EnvLookup& env,
                                        platform::Os os);

// The folder of the running executable.
std::filesystem::path get_executable_dir();

// `relative` inside the "resources" folder beside the executable, or in the source tree
// when the program runs from a build folder that has none.
std::filesystem::path get_resource_path(const std::filesystem::path& relative);

// The installation id kept in `folder`/analytics_client_id.txt: read it, or make a new
// random UUID and keep it. A file that cannot be written gives an id for this run only.
std::string read_or_create_installation_id(const std::filesystem::path& folder);

// The folder of the installation id: "Korvane" placed like the application-data folder
// (on Windows without APPDATA: inside the current working folder).
std::filesystem::path installation_id_folder(const EnvLookup& env = process_env,
                                             platform::Os os = platform::CURRENT_OS);

std::string get_installation_id();

// A fresh random version-4 UUID in lower-case text form.
std::string make_uuid4();

}  // namespace korvane
