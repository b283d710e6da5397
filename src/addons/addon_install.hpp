// Worker threads (callers hold the install mutex). Placing a downloaded add-on archive into
// X-Plane's plug-in folders. Every function throws std::exception with a readable text on
// failure; the user's layout database and layout files are backed up before the bridge
// plug-in's old folder is touched and stay in the backup folder whatever happens later.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "addons/safe_zip.hpp"

namespace korvane {

// A folder for unpacking, removed again when this goes out of scope.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::filesystem::path& temp_root);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// How one caller runs the bridge procedure: the interactive installer and the auto-update
// differ in their log prefixes, backup folder name and how a failed restore counts.
struct BridgeInstallStyle {
    std::string debug_prefix = "[Debug]";       // extraction and scanning lines
    std::string prefix = "[Prereqs]";           // warnings and critical lines
    std::string backup_prefix = "kvn_backup_";  // + Unix time, in the temporary folder
    bool auto_update = false;
    // Called with "backup", "copy" and "restore" just before each step; a throw there fails
    // that step exactly as a file-system error would.
    std::function<void(std::string_view step)> before_step;
};

// Where the user's data went: the backup folder (empty when there was nothing to keep).
struct BridgeInstallResult {
    std::filesystem::path backup_folder;
};

// The plug-in root inside an unpacked bridge archive (see the bridge procedure).
std::filesystem::path find_bridge_root(const std::filesystem::path& extracted,
                                       const std::string& debug_prefix);

BridgeInstallResult install_bridge_archive(ZipReader& archive,
                                           const std::filesystem::path& plugins_folder,
                                           const std::filesystem::path& temp_root,
                                           const BridgeInstallStyle& style);

// SGES / SimLoad Manager: the package's "Scripts" (or its root) into FlyWithLua/Scripts.
void install_script_package(ZipReader& archive, const std::filesystem::path& plugins_folder,
                            const std::filesystem::path& temp_root);

// FlyWithLua as a plug-in: replaces Resources/plugins/FlyWithLua, carrying the old Scripts
// entries the new package lacks over; without a FlyWithLua folder in the archive, the whole
// archive goes into Resources/plugins.
void install_flywithlua_plugin(ZipReader& archive, const std::filesystem::path& plugins_folder,
                               const std::filesystem::path& temp_root);

// Copies `from` into `to` (created): files overwrite keeping their times, folders replace
// folders of the same name. Names in `skip_lower` (lower case) are left out.
void copy_entries_over(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::vector<std::string>& skip_lower = {});

}  // namespace korvane
