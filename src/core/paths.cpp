/*
 * Finds the folders and the installation identity the program relies on. Environment variables
 * come through an EnvLookup callable, so app_data_path_for can work out each platform's folder
 * from any environment. get_app_data_path and installation_id_folder build on it, and
 * get_installation_id reads or creates a UUID file in the latter folder. Filesystem errors are
 * absorbed: folder creation errors are ignored, and a failed id write still returns the new id.
 */
#include "core/paths.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "build_paths.hpp"
#include "core/constants.hpp"
#include "core/file_util.hpp"
#include "platform/process_info.hpp"

namespace korvane {

// Copies the getenv text into a std::string; an unset variable gives nullopt, while a set but
// empty one gives empty text, which callers here treat as unset.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

// HOME wins over USERPROFILE; with neither set or both empty, the result is the relative path ".",
// which resolves against the working folder.
std::filesystem::path home_dir(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) {
        return *home;
    }
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
        return *profile;
    }
    return ".";
}

}  // namespace

std::filesystem::path app_data_path_for(std::string_view folder_name, const EnvLookup& env,
                                        platform::Os os) {
    switch (os) {
        case platform::Os::Windows: {
            const auto appdata = env("APPDATA");
            const std::filesystem::path base = appdata && !appdata->empty()
                                                   ? std::filesystem::path(*appdata)
                                                   : std::filesystem::current_path();
            return base / folder_name;
        }
        case platform::Os::MacOS:
            return home_dir(env) / "Library" / "Application Support" / folder_name;
        case platform::Os::Linux:
            break;
    }
    return home_dir(env) / ".config" / folder_name;
}

std::filesystem::path get_app_data_path(const EnvLookup& env, platform::Os os) {
    std::filesystem::path path = app_data_path_for(APP_NAME, env, os);
    std::error_code ec;
    // The error code keeps a creation failure from throwing; the path is returned even when the
    // folder could not be made.
    std::filesystem::create_directories(path, ec);
    return path;
}

std::filesystem::path get_executable_dir() {
    const std::filesystem::path exe = platform::current_executable_path();
    // With no known executable path, the working folder stands in; if that also fails, the
    // error-code overload returns an empty path.
    if (exe.empty()) {
        std::error_code ec;
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

std::filesystem::path get_resource_path(const std::filesystem::path& relative) {
    const std::filesystem::path beside = get_executable_dir() / "resources";
    std::error_code ec;
    // A resources folder next to the binary wins; otherwise the source-tree path from
    // build_paths.hpp is used.
    if (std::filesystem::is_directory(beside, ec)) {
        return beside / relative;
    }
    return std::filesystem::path(KORVANE_SOURCE_DIR) / "resources" / relative;
}

std::string make_uuid4() {
    // thread_local gives each thread its own generator, so calls from different threads never
    // share one.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string read_or_create_installation_id(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / INSTALLATION_ID_FILE;
    if (const auto content = read_file(file)) {
        // Surrounding whitespace is trimmed, so "  abc\n" reads as "abc"; an empty or
        // whitespace-only file is treated like a missing one and replaced.
        std::string_view id = *content;
        const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)); };
        while (!id.empty() && is_space(id.front())) {
            id.remove_prefix(1);
        }
        while (!id.empty() && is_space(id.back())) {
            id.remove_suffix(1);
        }
        if (!id.empty()) {
            return std::string(id);
        }
    }
    std::string id = make_uuid4();
    try {
        std::filesystem::create_directories(folder);
        write_file_atomically(file, id);
    } catch (const std::exception&) {
        // Without a writable folder the id lives for this run only.
    }
    return id;
}

std::filesystem::path installation_id_folder(const EnvLookup& env, platform::Os os) {
    return app_data_path_for(INSTALLATION_ID_FOLDER, env, os);
}

std::string get_installation_id() {
    return read_or_create_installation_id(installation_id_folder());
}

}  // namespace korvane
