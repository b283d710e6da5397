// The network half of the SkunkCrafts client: fetching texts, downloading files, the
// file-by-file update and the branch-archive fallback.
#include <set>
#include <stdexcept>
#include <system_error>

#include "addons/addon_text.hpp"
#include "addons/safe_zip.hpp"
#include "addons/skunkcrafts.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Lists get 10 seconds, each single file 15, and the whole branch archive 30.
constexpr std::chrono::seconds LIST_TIMEOUT{10};
constexpr std::chrono::seconds FILE_TIMEOUT{15};
constexpr std::chrono::seconds ARCHIVE_TIMEOUT{30};

// Percent-encodes every byte except letters, digits, "-._~" and '/', so path separators survive;
// UTF-8 bytes are encoded one by one. E.g. "My File.dds" becomes "My%20File.dds".
std::string url_path_encode(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

// Listed paths may use backslashes, and URLs need '/'.
std::string forward_slashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

// Protected files by their normalised relative path; unsafe lines are left out.
std::set<fs::path> protected_set(std::string_view text) {
    std::set<fs::path> result;
    for (const std::string& raw : split_lines(text)) {
        const std::string line = trim_copy(raw);
        if (line.empty()) {
            continue;
        }
        // Storing the normalised form lets "a\b" and "./a/b" match the same entry as the size
        // list's path after the same normalisation.
        if (const auto rel = safe_relative_path(line)) {
            result.insert(*rel);
        }
    }
    return result;
}

// symlink_status tests the link itself, so a dangling link still counts as present; a status error
// counts as absent.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Only a 200 reply yields text. A transport failure, any other status or a 404 gives none, and the
// 404 is silent when quiet_404 is set. Other 2xx replies give none without a log line.
std::optional<std::string> SkunkcraftsManager::fetch_text(const std::string& url,
                                                          std::chrono::seconds timeout,
                                                          bool quiet_404) const {
    const HttpResponse reply = http_.get(url, {}, timeout);
    if (!reply.ok) {
        log_line("Error fetching manifest: {}", reply.error);
        return std::nullopt;
    }
    if (reply.status == 200) {
        return utf8_lossy(reply.body);
    }
    if (reply.status == 404 && quiet_404) {
        return std::nullopt;
    }
    if (reply.status < 200 || reply.status >= 300) {
        log_line("Error fetching manifest: HTTP {} for {}", reply.status, url);
    }
    return std::nullopt;
}

bool SkunkcraftsManager::download_file(const std::string& url, const fs::path& destination) const {
    try {
        const HttpResponse reply = http_.get(url, {}, FILE_TIMEOUT);
        if (!reply.ok) {
            throw std::runtime_error(reply.error);
        }
        if (reply.status != 200) {
            throw std::runtime_error("HTTP " + std::to_string(reply.status) + " for " + url);
        }
        // A temporary file renamed over the target: an interrupted write never leaves half a
        // file where a good one was.
        write_file_atomically(destination, reply.body);
        return true;
    } catch (const std::exception& e) {
        log_line("Error downloading file: {}", e.what());
        return false;
    }
}

bool SkunkcraftsManager::update_plugin(const SkunkItem& item, const std::string& base_url) const {
    if (base_url.empty()) {
        return false;
    }
    log_line("Skunkcrafts: Starting sync for {}", item.name);
    const fs::path folder = item.path;
    // This call has no error code, so a failure throws to the caller.
    fs::create_directories(folder);
    const std::string base = base_url.ends_with("/") ? base_url : base_url + "/";

    // Not quiet: a missing size list is logged and then triggers the branch archive fallback.
    const auto sizes = fetch_text(base + std::string(SKUNK_SIZES), LIST_TIMEOUT, false);
    if (!sizes) {
        log_line("Skunkcrafts: Failed to fetch sizeslist. Checking for GitHub fallback...");
        if (branch_archive_fallback(item, base)) {
            return true;
        }
        log_line("Skunkcrafts: Aborting update.");
        return false;
    }
    const auto once = fetch_text(base + std::string(SKUNK_ONCE), LIST_TIMEOUT, true);
    // Without a once list nothing is protected.
    const std::set<fs::path> protected_files = protected_set(once.value_or(""));

    // A malformed size fails the whole update (the caller reports it).
    const auto entries = parse_sizes_list(*sizes);
    log_line("Skunkcrafts: Found {} files in manifest.", entries.size());

    std::size_t done = 0;
    // total counts refused entries too, and they never raise done, so one unsafe path makes the
    // run "finished with errors".
    std::size_t total = entries.size();
    std::set<fs::path> listed;
    for (const auto& [rel_path, size] : entries) {
        // rel is the key for the protected set; local is the write target, checked for symbolic
        // links on the way.
        const auto rel = safe_relative_path(rel_path);
        const auto local = confined_path(folder, rel_path);
        if (!rel || !local) {
            log_line("Skunkcrafts: Refused unsafe path {}", rel_path);
            continue;
        }
        listed.insert(*rel);
        std::error_code ec;
        // A file is downloaded when it is missing, is not a regular file, or its size differs from
        // a size other than -1.
        bool needs = !fs::is_regular_file(*local, ec);
        if (!needs && size != -1) {
            const auto local_size = fs::file_size(*local, ec);
            needs = ec || static_cast<long long>(local_size) != size;
        }
        if (!needs) {
            ++done;
            continue;
        }
        // A protected file is kept only when something already exists there; a missing protected
        // file is downloaded like any other.
        if (protected_files.contains(*rel) && exists_here(*local)) {
            log_line("Skunkcrafts: Skipping protected file: {}", rel->string());
            ++done;
            continue;
        }
        fs::create_directories(local->parent_path(), ec);
        log_line("Skunkcrafts: Downloading {}...", rel_path);
        // The URL uses the listed path itself, with backslashes turned into '/' and then encoded.
        if (download_file(base + url_path_encode(forward_slashes(rel_path)), *local)) {
            ++done;
        } else {
            log_line("Skunkcrafts: Failed to download {}", rel_path);
        }
    }
    // Once-list files absent from the size list are fetched only when missing. done and total grow
    // together on success and neither changes on failure, so these failures do not affect the
    // completion message.
    for (const fs::path& rel : protected_files) {
        if (listed.contains(rel)) {
            continue;
        }
        const auto local = confined_path(folder, rel.generic_string());
        if (!local || exists_here(*local)) {
            continue;
        }
        std::error_code ec;
        fs::create_directories(local->parent_path(), ec);
        log_line("Skunkcrafts: Downloading missing oncelist file: {}...", rel.generic_string());
        if (download_file(base + url_path_encode(rel.generic_string()), *local)) {
            ++done;
            ++total;
        } else {
            log_line("Skunkcrafts: Failed to download oncelist file {}", rel.generic_string());
        }
    }
    // The cfg is fetched last, so the local version changes only after the files. Its failure is
    // ignored, and the update reports true even when some files failed.
    download_file(base + std::string(SKUNK_CFG), folder / SKUNK_CFG);
    if (done == total) {
        log_line("Skunkcrafts: Update complete.");
    } else {
        log_line("Skunkcrafts: Update finished with errors. ({}/{} files)", done, total);
    }
    return true;
}

bool SkunkcraftsManager::branch_archive_fallback(const SkunkItem& item,
                                                 const std::string& base_url) const {
    // Both hosts come from the deployment settings; when neither matches the base URL there is no
    // fallback.
    const auto where = branch_archive_for(base_url, deployment_.get("CODE_HOST_WEB"),
                                          deployment_.get("CODE_HOST_RAW"));
    if (!where) {
        return false;
    }
    try {
        log_line("Skunkcrafts: GitHub potential detected. Downloading archive...");
        if (!where->subpath.empty()) {
            log_line("Skunkcrafts: Target subpath in archive: {}", where->subpath);
        }
        HttpResponse reply = http_.get(where->archive_url, {}, ARCHIVE_TIMEOUT);
        if (!reply.ok) {
            throw std::runtime_error(reply.error);
        }
        if (reply.status != 200) {
            throw std::runtime_error("HTTP " + std::to_string(reply.status) + " for " +
                                     where->archive_url);
        }
        // Default limits apply. A reply that is not a ZIP archive, or that has too many entries,
        // throws and ends here with false.
        ZipReader archive(std::move(reply.body));
        if (archive.entries().empty()) {
            return false;
        }
        // The top folder is taken from the first entry's name, up to its first slash. With a
        // subpath, e.g. "r-main/" plus "pkg/" gives "r-main/pkg/", and only entries below it are
        // used.
        const std::string& first = archive.entries().front().name;
        std::string prefix = first.substr(0, first.find('/')) + "/";
        if (!where->subpath.empty()) {
            prefix += where->subpath + "/";
        }
        const fs::path folder = item.path;
        std::set<fs::path> protected_files;
        // The remote once list is not fetched here; the local copy decides which files are
        // protected.
        if (const auto local_once = read_file(folder / SKUNK_ONCE)) {
            protected_files = protected_set(utf8_lossy(*local_once));
        }
        log_line("Skunkcrafts: Extracting GitHub archive to {}...", folder.string());
        std::size_t extract_count = 0;
        for (const ZipEntry& entry : archive.entries()) {
            // Entries outside the prefix, and the prefix folder itself, are skipped.
            if (!entry.name.starts_with(prefix) || entry.name.size() <= prefix.size()) {
                continue;
            }
            const std::string rest = entry.name.substr(prefix.size());
            const auto rel = safe_relative_path(rest);
            // Symbolic link entries are refused outright.
            const auto local = entry.is_symlink ? std::nullopt : confined_path(folder, rest);
            if (!rel || !local) {
                log_line("Skunkcrafts: Refused unsafe archive entry {}", entry.name);
                continue;
            }
            if (entry.is_dir) {
                fs::create_directories(*local);
                continue;
            }
            if (protected_files.contains(*rel) && exists_here(*local)) {
                log_line("Skunkcrafts: Skipping protected file: {}", rel->string());
                continue;
            }
            fs::create_directories(local->parent_path());
            // Bytes count against the archive's budget. Passing it throws, and the fallback ends
            // with false while files already written stay in place.
            archive.extract_entry(entry, *local);
            ++extract_count;
        }
        log_line("Skunkcrafts: GitHub update complete (Extracted {} files).", extract_count);
        return true;
    } catch (const std::exception& e) {
        log_line("Skunkcrafts: GitHub fallback failed: {}", e.what());
        return false;
    }
}

}  // namespace korvane
