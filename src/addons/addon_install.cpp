/*
 * Unpacks downloaded add-on archives into a scratch folder and moves their content into X-Plane's
 * plug-in folders. Each public routine extracts through ZipReader into a ScratchFolder, finds the
 * folder to install with a name-ordered top-down walk, and copies with helpers that skip symbolic
 * links. The bridge install runs backup, removal, copy and restore in that order, so the layout
 * database and aircraft files already sit in a timestamped backup folder before the old plug-in
 * folder is deleted. The FlyWithLua install builds its replacement in a staging folder beside the
 * old one and swaps it in only once that copy is complete.
 */
#include "addons/addon_install.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "addons/addon_text.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Folder entries sorted by name, so every walk is the same on every machine.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        entries.push_back(entry);
    }
    // Sorting by file name alone makes the first match of find_folder or install_script_package
    // independent of the order the file system lists entries, e.g. with folders "b" and "a", "a"
    // is visited first. directory_iterator throws filesystem_error when the folder cannot be
    // listed.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    return entries;
}

// A link pointing at a folder counts as not a folder, so walks never descend through links; the
// error_code overloads make an unreadable entry count as false instead of throwing.
bool is_real_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    return !entry.is_symlink(ec) && entry.is_directory(ec);
}

bool is_mac_metadata(const fs::path& name) {
    // Case-insensitive and exact: "__MACOSX" matches, but a longer name that merely contains it
    // does not.
    return lower_copy(name.string()) == "__macosx";
}

// Top-down walk (a folder before its subfolders), stopping at the first folder `accept` takes.
fs::path find_folder(const fs::path& top, const std::function<bool(const fs::path&)>& skip,
                     const std::function<bool(const fs::path&)>& accept) {
    // skip is tested before accept, so a skipped folder and its whole subtree can never be
    // accepted; an empty returned path means nothing was accepted.
    if (skip(top)) {
        return {};
    }
    if (accept(top)) {
        return top;
    }
    // Depth-first in name order: a deep match inside branch "a" wins over a shallower match in a
    // later sibling "b".
    for (const auto& entry : sorted_entries(top)) {
        if (is_real_dir(entry)) {
            if (fs::path found = find_folder(entry.path(), skip, accept); !found.empty()) {
                return found;
            }
        }
    }
    return {};
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A new folder "<prefix><time>" (with a counter when that name is already taken, so an earlier
// backup is never overwritten).
fs::path create_backup_folder(const fs::path& temp_root, const std::string& prefix) {
    // With prefix P at Unix time T the names tried are P+T, then P+T_1, P+T_2 and so on until one
    // does not exist.
    const std::string base = prefix + std::to_string(unix_seconds());
    fs::path folder = temp_root / base;
    for (int n = 1; fs::exists(folder); ++n) {
        folder = temp_root / (base + "_" + std::to_string(n));
    }
    fs::create_directories(folder);
    return folder;
}

void run_step(const BridgeInstallStyle& style, std::string_view step) {
    // before_step is optional; an empty function is skipped, and anything it throws propagates out
    // of the step that called it.
    if (style.before_step) {
        style.before_step(step);
    }
}

void copy_file_keeping_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A link at the target is removed first so the copy writes a new regular file instead of
    // following the link; the source's modification time is then copied onto the result.
    if (fs::is_symlink(fs::symlink_status(to, ec))) {
        fs::remove(to);
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

// Recursive copy that never follows or creates symbolic links.
void copy_tree(const fs::path& from, const fs::path& to) {
    // create_directory does not fail when `to` already exists, so copying into an existing folder
    // merges into it; the parent of `to` must already exist.
    fs::create_directory(to);
    for (const auto& entry : sorted_entries(from)) {
        const fs::path target = to / entry.path().filename();
        // Checked before is_directory because directory_entry::is_directory follows links and
        // would otherwise recurse into a linked folder.
        if (entry.is_symlink()) {
            continue;
        }
        if (entry.is_directory()) {
            copy_tree(entry.path(), target);
        } else if (entry.is_regular_file()) {
            copy_file_keeping_times(entry.path(), target);
        }
    }
}

}  // namespace

ScratchFolder::ScratchFolder(const fs::path& temp_root) {
    std::random_device rd;
    // The name is two random_device draws written as decimal numbers one after the other; a
    // missing temp_root is created along with it.
    path_ = temp_root / ("kvn_extract_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // simply stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void copy_entries_over(const fs::path& from, const fs::path& to,
                       const std::vector<std::string>& skip_lower) {
    // This merges: entries already in `to` that `from` lacks are kept untouched.
    fs::create_directories(to);
    for (const auto& entry : sorted_entries(from)) {
        const std::string name = entry.path().filename().string();
        // The entry name is lower-cased before lookup, so skip_lower must hold lower-case names;
        // e.g. "README.md" is skipped by "readme.md".
        if (std::find(skip_lower.begin(), skip_lower.end(), lower_copy(name)) != skip_lower.end() ||
            entry.is_symlink()) {
            continue;
        }
        const fs::path target = to / name;
        if (entry.is_directory()) {
            // A folder replaces any existing entry of the same name entirely, so files only the
            // old folder had are lost.
            fs::remove_all(target);
            copy_tree(entry.path(), target);
        } else if (entry.is_regular_file()) {
            // A folder standing where a file must go is removed first, since copy_file cannot
            // overwrite a directory.
            if (fs::is_directory(fs::symlink_status(target))) {
                fs::remove_all(target);
            }
            copy_file_keeping_times(entry.path(), target);
        }
    }
}

fs::path find_bridge_root(const fs::path& extracted, const std::string& debug_prefix) {
    // Any folder whose path relative to the extract contains "__macosx" anywhere, in any case, is
    // skipped together with everything under it.
    const auto skip = [&](const fs::path& folder) {
        return lower_copy(fs::relative(folder, extracted).generic_string()).find("__macosx") !=
               std::string::npos;
    };
    // Filled by accept and read only for the log line once a root was found.
    std::string reason;
    // A folder is the plug-in root when it directly holds a win, lin or mac .xpl file (any case)
    // or a real folder named "64" or a platform _x64 folder; a link to such a folder does not
    // count.
    const auto accept = [&](const fs::path& folder) {
        for (const auto& entry : sorted_entries(folder)) {
            const std::string name = lower_copy(entry.path().filename().string());
            if (!entry.is_directory() &&
                (name == "win.xpl" || name == "lin.xpl" || name == "mac.xpl")) {
                reason = "contains .xpl";
                return true;
            }
            if (is_real_dir(entry) &&
                (name == "64" || name == "win_x64" || name == "lin_x64" || name == "mac_x64")) {
                reason = "contains 64 folder";
                return true;
            }
        }
        return false;
    };
    // Choice order: the walk's match, then BRIDGE_PLUGIN_FOLDER directly inside the extract (a
    // link there is ignored), then the extract itself, so root is never empty.
    fs::path root = find_folder(extracted, skip, accept);
    if (!root.empty()) {
        log_line("{} Found Plugin Root ({}): {}", debug_prefix, reason, root.string());
    } else if (const fs::path possible = extracted / BRIDGE_PLUGIN_FOLDER;
               fs::is_directory(fs::symlink_status(possible))) {
        log_line("{} Fallback: Using 'KorvaneBridge' folder: {}", debug_prefix, possible.string());
        root = possible;
    } else {
        log_line("{} Fallback: Using temp root: {}", debug_prefix, extracted.string());
        root = extracted;
    }

    // A package zipped as KorvaneBridge/KorvaneBridge/... still installs its inner folder.
    try {
        std::vector<fs::directory_entry> left;
        for (const auto& entry : sorted_entries(root)) {
            const std::string name = entry.path().filename().string();
            // Hidden names and Mac metadata are ignored so a zip carrying them beside the inner
            // folder still counts as holding a single entry.
            if (!name.starts_with(".") && !is_mac_metadata(name)) {
                left.push_back(entry);
            }
        }
        // The name test is case-insensitive, and only one level is descended per call.
        if (left.size() == 1 && is_real_dir(left.front()) &&
            lower_copy(left.front().path().filename().string()) == "korvanebridge") {
            log_line("{} Peel: Found nested KorvaneBridge folder in {}, descending...",
                     debug_prefix, root.string());
            root = left.front().path();
        }
    } catch (const std::exception& e) {
        log_line("{} Peel Error: {}", debug_prefix, e.what());
    }
    return root;
}

BridgeInstallResult install_bridge_archive(ZipReader& archive, const fs::path& plugins_folder,
                                           const fs::path& temp_root,
                                           const BridgeInstallStyle& style) {
    // The scratch folder lives until return or throw, so the extracted files are removed on both
    // paths.
    ScratchFolder scratch(temp_root);
    log_line("{} Extracting to temp: {}", style.debug_prefix, scratch.path().string());
    archive.extract_all(scratch.path());
    if (style.auto_update) {
        log_line("{} Scanning extracted content...", style.debug_prefix);
    }
    const fs::path root = find_bridge_root(scratch.path(), style.debug_prefix);

    const fs::path destination = plugins_folder / BRIDGE_PLUGIN_FOLDER;
    BridgeInstallResult result;
    // Created before any check for an old install, so the folder exists even when nothing gets
    // copied into it.
    result.backup_folder = create_backup_folder(temp_root, style.backup_prefix);
    const fs::path backup_db = result.backup_folder / LAYOUT_DATABASE_FILE;
    const fs::path backup_aircraft = result.backup_folder / BRIDGE_AIRCRAFT_FOLDER;
    // Records whether anything of the user's was saved; it decides both the hint after a failed
    // copy and whether the restore runs at all.
    bool backed_up = false;
    std::error_code ec;
    // symlink_status makes a link at the destination count as existing, so even a dangling link
    // goes through the removal step.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        const fs::path old_db = destination / LAYOUT_DATABASE_FILE;
        const fs::path old_aircraft = destination / BRIDGE_AIRCRAFT_FOLDER;
        // Both backups must succeed before the old folder may go: otherwise nothing is touched.
        try {
            run_step(style, "backup");
            if (fs::is_regular_file(old_db)) {
                fs::copy_file(old_db, backup_db, fs::copy_options::overwrite_existing);
                backed_up = true;
            }
        } catch (const std::exception& e) {
            if (style.auto_update) {
                log_line("{} Failed DB backup: {}", style.prefix, e.what());
            }
            throw;
        }
        try {
            if (fs::is_directory(fs::symlink_status(old_aircraft))) {
                copy_tree(old_aircraft, backup_aircraft);
                backed_up = true;
            }
        } catch (const std::exception& e) {
            if (style.auto_update) {
                log_line("{} Failed Aircraft backup: {}", style.prefix, e.what());
            }
            throw;
        }
        // A partial removal only warns here; the existence check in the copy step then turns any
        // leftover into a failed install.
        fs::remove_all(destination, ec);
        if (ec) {
            log_line("{} Warning: Failed to fully remove old plugin: {}", style.prefix,
                     ec.message());
        }
    }

    try {
        run_step(style, "copy");
        // copy_tree would merge into a leftover folder, so anything still at the destination is
        // treated as an error instead.
        if (fs::exists(fs::symlink_status(destination))) {
            throw std::runtime_error("destination already exists: " + destination.string());
        }
        copy_tree(root, destination);
    } catch (const std::exception& e) {
        log_line("{} Critical: Check copy failed: {}", style.prefix, e.what());
        if (backed_up) {
            log_line("{} Your layout database and layout files are kept in {}", style.prefix,
                     result.backup_folder.string());
        }
        throw;
    }

    // Nothing was saved, so the fresh package stays exactly as copied.
    if (!backed_up) {
        return result;
    }
    const fs::path new_aircraft = destination / BRIDGE_AIRCRAFT_FOLDER;
    std::string restore_error;
    // Restore failures are collected rather than rethrown, so a failed database restore still lets
    // the aircraft files come back; when both fail, the aircraft error's text is kept.
    try {
        run_step(style, "restore");
        if (fs::is_regular_file(backup_db)) {
            fs::copy_file(backup_db, destination / LAYOUT_DATABASE_FILE,
                          fs::copy_options::overwrite_existing);
        }
    } catch (const std::exception& e) {
        log_line("Restore DB failed: {}", e.what());
        restore_error = e.what();
    }
    try {
        // Only regular files at the top level of the backed-up aircraft folder are put back;
        // subfolders in the backup are not restored.
        if (fs::is_directory(backup_aircraft)) {
            fs::create_directories(new_aircraft);
            for (const auto& entry : sorted_entries(backup_aircraft)) {
                if (!entry.is_regular_file() || entry.is_symlink()) {
                    continue;
                }
                const fs::path target = new_aircraft / entry.path().filename();
                // The package's files win, except the layout database: that is the user's.
                const bool is_database = entry.path().filename() == LAYOUT_DATABASE_FILE;
                // E.g. a layout file the package also ships keeps the package's copy, while a
                // LAYOUT_DATABASE_FILE inside the aircraft folder is overwritten with the user's.
                if (is_database || !fs::exists(fs::symlink_status(target))) {
                    copy_file_keeping_times(entry.path(), target);
                }
            }
        }
    } catch (const std::exception& e) {
        log_line("Restore Aircraft failed: {}", e.what());
        restore_error = e.what();
    }
    if (!restore_error.empty()) {
        log_line("{} Your layout database and layout files are kept in {}", style.prefix,
                 result.backup_folder.string());
        // The interactive install reports this; the auto-update goes on with the new version.
        if (!style.auto_update) {
            throw std::runtime_error("restoring the layouts failed: " + restore_error);
        }
    }
    return result;
}

void install_script_package(ZipReader& archive, const fs::path& plugins_folder,
                            const fs::path& temp_root) {
    ScratchFolder scratch(temp_root);
    archive.extract_all(scratch.path());
    // The first real folder in name order that is neither hidden nor Mac metadata is taken as the
    // package; top-level files and any further folders are ignored.
    fs::path package_root;
    for (const auto& entry : sorted_entries(scratch.path())) {
        const std::string name = entry.path().filename().string();
        if (is_real_dir(entry) && !is_mac_metadata(name) && !name.starts_with(".")) {
            package_root = entry.path();
            break;
        }
    }
    if (package_root.empty()) {
        throw std::runtime_error("the archive has no top-level folder");
    }
    const fs::path scripts = package_root / "Scripts";
    // E.g. Pkg/Scripts/x.lua installs as FlyWithLua/Scripts/x.lua, while a package without a
    // Scripts folder copies all of Pkg's own entries there.
    const fs::path source = fs::is_directory(fs::symlink_status(scripts)) ? scripts : package_root;
    // These two names are left out so package metadata does not land among the scripts.
    copy_entries_over(source, plugins_folder / "FlyWithLua" / "Scripts",
                      {"version.txt", "readme.md"});
}

void install_flywithlua_plugin(ZipReader& archive, const fs::path& plugins_folder,
                               const fs::path& temp_root) {
    ScratchFolder scratch(temp_root);
    archive.extract_all(scratch.path());
    // A FlyWithLua folder at the top of the extract is preferred; otherwise the first one found by
    // the name-ordered walk, matched case-sensitively.
    fs::path found = scratch.path() / "FlyWithLua";
    if (!fs::is_directory(fs::symlink_status(found))) {
        found = find_folder(
            scratch.path(), [](const fs::path&) { return false; },
            [](const fs::path& folder) { return folder.filename() == "FlyWithLua"; });
    }
    // With no FlyWithLua folder anywhere, the archive is unpacked straight into the plug-ins
    // folder with no staging and no Scripts carry-over.
    if (found.empty()) {
        archive.extract_all(plugins_folder);
        return;
    }
    // The new folder is completed beside the old one first, so a failure leaves the old one
    // (and the scripts in it) untouched.
    const fs::path destination = plugins_folder / "FlyWithLua";
    const fs::path staging = plugins_folder / "FlyWithLua.kvn_new";
    std::error_code ec;
    // A staging folder left by an earlier run is cleared first so copy_tree does not merge into
    // it.
    fs::remove_all(staging, ec);
    try {
        copy_tree(found, staging);
        const fs::path old_scripts = destination / "Scripts";
        if (fs::is_directory(fs::symlink_status(old_scripts))) {
            const fs::path new_scripts = staging / "Scripts";
            fs::create_directories(new_scripts);
            for (const auto& entry : sorted_entries(old_scripts)) {
                const fs::path target = new_scripts / entry.path().filename();
                // Entries the new package already ships win; only scripts missing from it are
                // carried over, and links are never carried.
                if (fs::exists(fs::symlink_status(target)) || entry.is_symlink()) {
                    continue;
                }
                if (entry.is_directory()) {
                    copy_tree(entry.path(), target);
                } else if (entry.is_regular_file()) {
                    copy_file_keeping_times(entry.path(), target);
                }
            }
        }
        // rename needs the destination gone, since renaming onto an existing non-empty folder
        // fails.
        fs::remove_all(destination);
        fs::rename(staging, destination);
    } catch (...) {
        // The partial staging folder is removed and the original exception is rethrown unchanged.
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace korvane
