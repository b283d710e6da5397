/*
 * Keeps the per-add-on version registry and answers version and download-address questions from
 * local files and remote sources. The constructor loads a JSON registry file, keeping an empty
 * object when the file is missing or is not a JSON object; set_installed_version changes it under
 * mutex_ and rewrites the whole file atomically. Local versions come from files on disk for the
 * bridge and FlyWithLua and otherwise from the registry; remote versions and download addresses
 * come from per-key sources or the repository's plugin.txt index, parsed by parse_plugin_index.
 * Failing remote lookups log and return an empty string.
 */
#include "addons/plugin_manager.hpp"

#include <regex>
#include <stdexcept>
#include <system_error>

#include "addons/addon_text.hpp"
#include "core/constants.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds REQUEST_TIMEOUT{5};

// Splits on every ';' and trims each field; empty fields are kept, so "a;;b" gives "a", "", "b"
// and a line without ';' gives one field.
std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(';', start);
        fields.push_back(trim_copy(line.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

fs::path plugins_folder(const fs::path& xplane) {
    return xplane / "Resources" / "plugins";
}

}  // namespace

RepoIndex parse_plugin_index(std::string_view text) {
    RepoIndex index;
    for (const std::string& raw : split_lines(text)) {
        // Only a "#" in the very first column makes a comment.
        if (trim_copy(raw).empty() || raw.front() == '#') {
            continue;
        }
        auto fields = split_fields(raw);
        // Four or more fields store the three after the name (extras ignored); three fields store
        // "plugin" first, so "X;1.2;x.zip" equals "X;plugin;1.2;x.zip"; fewer fields are dropped,
        // and a later line with the same name replaces an earlier one.
        if (fields.size() >= 4) {
            index[fields[0]] = RepoEntry{fields[1], fields[2], fields[3]};
        } else if (fields.size() == 3) {
            index[fields[0]] = RepoEntry{"plugin", fields[1], fields[2]};
        }
    }
    return index;
}

std::string index_name_of(std::string_view key) {
    // Only the bridge's key differs from its index name; every other key is looked up as it is.
    return key == KEY_BRIDGE ? std::string(BRIDGE_INDEX_NAME) : std::string(key);
}

PluginManager::PluginManager(fs::path registry_file, const DeploymentConfig& deployment)
    : registry_file_(std::move(registry_file)),
      deployment_(deployment),
      http_(addon_http_options(deployment, std::string(APP_NAME))),
      registry_(nlohmann::json::object()) {
    if (const auto text = read_file(registry_file_)) {
        // Parsing with exceptions off yields a discarded value on bad JSON, which is not an
        // object, so a corrupt file leaves the registry empty instead of throwing.
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            registry_ = std::move(parsed);
        }
    }
}

std::string PluginManager::fetch_text(const std::string& url) const {
    return utf8_lossy(fetch_ok(http_, url, REQUEST_TIMEOUT));
}

std::string PluginManager::repo_file_url(const std::string& file) const {
    // No check for an empty root here; get_download_url reaches it only after the index fetch from
    // that root succeeded.
    return deployment_.get("PLUGINS_REPO_RAW_URL") + "/" + file;
}

RepoIndex PluginManager::fetch_repo_versions() const {
    // Every failure, including a missing root setting, is logged and yields an empty index, so
    // callers cannot tell a failure from an empty list.
    try {
        const std::string& root = deployment_.get("PLUGINS_REPO_RAW_URL");
        if (root.empty()) {
            throw std::runtime_error("PLUGINS_REPO_RAW_URL is not configured");
        }
        return parse_plugin_index(fetch_text(root + "/plugin.txt"));
    } catch (const std::exception& e) {
        log_line("Failed to fetch repo versions: {}", e.what());
        return {};
    }
}

std::string PluginManager::recorded_version(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = registry_.find(std::string(key));
    if (it == registry_.end() || !it->is_object()) {
        return {};
    }
    const auto version = it->find("version");
    if (version == it->end()) {
        return {};
    }
    // A non-string version, e.g. the number 2, is returned as its JSON text "2".
    return version->is_string() ? version->get<std::string>() : version->dump();
}

std::string PluginManager::get_local_version(std::string_view key,
                                             const fs::path& xplane_folder) const {
    std::error_code ec;
    // The bridge's version is the trimmed content of its version file; a missing or unreadable
    // file falls through to the registry.
    if (key == KEY_BRIDGE && !xplane_folder.empty()) {
        const fs::path file =
            plugins_folder(xplane_folder) / BRIDGE_PLUGIN_FOLDER / BRIDGE_VERSION_FILE;
        if (fs::is_regular_file(file, ec)) {
            if (const auto text = read_file(file)) {
                return trim_copy(*text);
            }
        }
    }
    if (key == KEY_FLYWITHLUA && !xplane_folder.empty()) {
        const fs::path file =
            plugins_folder(xplane_folder) / "FlyWithLua" / "Documentation" / "ChangeLog.txt";
        if (fs::is_regular_file(file, ec)) {
            try {
                const auto bytes = read_file(file);
                if (!bytes) {
                    throw std::runtime_error("cannot read " + file.string());
                }
                // Only the ChangeLog's last line is searched: "v2.8.12 fixes" gives "2.8.12",
                // while "v2" has no dot, does not match and falls back to the registry.
                const auto lines = split_lines(utf8_lossy(*bytes));
                const std::string last = lines.empty() ? std::string() : trim_copy(lines.back());
                static const std::regex pattern(R"(v?(\d+(?:\.\d+)+))");
                std::smatch match;
                if (std::regex_search(last, match, pattern)) {
                    return match[1].str();
                }
            } catch (const std::exception& e) {
                log_line("Error reading FlyWithLua ChangeLog: {}", e.what());
            }
        }
    }
    return recorded_version(key);
}

void PluginManager::set_installed_version(std::string_view key, const std::string& version) {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry for a new key; an entry that is not an object is replaced,
    // dropping whatever it held.
    auto& entry = registry_[std::string(key)];
    if (!entry.is_object()) {
        entry = nlohmann::json::object();
    }
    entry["version"] = version;
    // A failed save is only logged: memory keeps the new version even though the file does not.
    try {
        fs::create_directories(registry_file_.parent_path());
        write_file_atomically(registry_file_, registry_.dump(4));
    } catch (const std::exception& e) {
        log_line("Failed to save plugins JSON: {}", e.what());
    }
}

std::string PluginManager::get_remote_version(std::string_view key, const std::string& api_url,
                                              const std::string& config_url,
                                              const std::string& raw_version_url) const {
    try {
        if (key == KEY_FLYWITHLUA) {
            if (!api_url.empty()) {
                const auto doc = nlohmann::json::parse(fetch_text(api_url));
                std::string tag =
                    doc.is_object() && doc.contains("tag_name") && doc["tag_name"].is_string()
                        ? doc["tag_name"].get<std::string>()
                        : std::string();
                // Strips every leading 'v', e.g. "v2.8.12" becomes "2.8.12" and "vv1" becomes "1";
                // a tag made only of v's becomes empty.
                tag.erase(0, tag.find_first_not_of('v') == std::string::npos
                                 ? tag.size()
                                 : tag.find_first_not_of('v'));
                return tag;
            }
            // Without an API address the FlyWithLua version comes from the index entry named
            // "FlyWithLua".
            const RepoIndex index = fetch_repo_versions();
            const auto it = index.find("FlyWithLua");
            return it == index.end() ? std::string() : it->second.version;
        }
        if (key == KEY_SGES && !config_url.empty()) {
            for (const std::string& line : split_lines(fetch_text(config_url))) {
                // The first line starting "version|" decides: the trimmed text up to the next '|',
                // e.g. "version|3.1|x" gives "3.1"; no such line gives empty.
                if (line.starts_with("version|")) {
                    const std::size_t second = line.find('|', 8);
                    return trim_copy(std::string_view(line).substr(
                        8, second == std::string::npos ? std::string::npos : second - 8));
                }
            }
            return {};
        }
        if (key == KEY_SIMLOAD && !raw_version_url.empty()) {
            const std::string text = trim_copy(fetch_text(raw_version_url));
            // E.g. "Release V1.4.2" gives "1.4.2"; without a v-prefixed number the whole trimmed
            // text is returned.
            static const std::regex pattern(R"([vV](\d+(?:\.\d+)*))");
            std::smatch match;
            if (std::regex_search(text, match, pattern)) {
                return match[1].str();
            }
            return text;
        }
        if (key == KEY_BRIDGE) {
            const RepoIndex index = fetch_repo_versions();
            const auto it = index.find(std::string(BRIDGE_INDEX_NAME));
            return it == index.end() ? std::string() : it->second.version;
        }
    } catch (const std::exception& e) {
        log_line("Error checking remote version for {}: {}", key, e.what());
    }
    // Other keys, and the two keys above without their address, end here with an empty result.
    return {};
}

std::string PluginManager::get_download_url(std::string_view key) const {
    try {
        const RepoIndex index = fetch_repo_versions();
        const auto it = index.find(index_name_of(key));
        // An entry whose file name is empty counts as not found.
        if (it != index.end() && !it->second.file.empty()) {
            return repo_file_url(it->second.file);
        }
    } catch (const std::exception& e) {
        log_line("Error resolving download URL for {}: {}", key, e.what());
    }
    return {};
}

}  // namespace korvane
