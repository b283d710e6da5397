// Any thread, locks internally. The registry of add-on versions: what the server installed
// ("installed_plugins.json"), what is on disk and what the publishers offer. Lookups that fail
// log one line and give an empty text or map; nothing throws.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/deployment.hpp"
#include "core/http_client.hpp"

namespace korvane {

// Add-on keys shared by the registry, the installer and the auto-update.
inline constexpr std::string_view KEY_BRIDGE = "KorvaneBridge";
inline constexpr std::string_view KEY_FLYWITHLUA = "FlyWithLua";
inline constexpr std::string_view KEY_SGES = "SGES";
inline constexpr std::string_view KEY_SIMLOAD = "SimloadMgr";
// The bridge plug-in's name in the repository index.
inline constexpr std::string_view BRIDGE_INDEX_NAME = "Korvane Bridge";

struct RepoEntry {
    std::string type;
    std::string version;
    std::string file;  // relative to the repository root
    bool operator==(const RepoEntry&) const = default;
};
using RepoIndex = std::map<std::string, RepoEntry>;

// Parses "plugin.txt": "name; type; version; file" or "name; version; file" per line.
RepoIndex parse_plugin_index(std::string_view text);

// The index name of an add-on key ("Korvane Bridge" for the bridge, the key otherwise).
std::string index_name_of(std::string_view key);

class PluginManager {
  public:
    // Loads `registry_file` (a missing or broken file counts as empty).
    PluginManager(std::filesystem::path registry_file, const DeploymentConfig& deployment);

    RepoIndex fetch_repo_versions() const;
    std::string get_local_version(std::string_view key,
                                  const std::filesystem::path& xplane_folder = {}) const;
    void set_installed_version(std::string_view key, const std::string& version);
    std::string get_remote_version(std::string_view key, const std::string& api_url = {},
                                   const std::string& config_url = {},
                                   const std::string& raw_version_url = {}) const;
    std::string get_download_url(std::string_view key) const;

    // The registry's recorded version only (no file on disk), or empty.
    std::string recorded_version(std::string_view key) const;
    // PLUGINS_REPO_RAW_URL + "/" + file.
    std::string repo_file_url(const std::string& file) const;
    const DeploymentConfig& deployment() const { return deployment_; }
    const HttpClient& http() const { return http_; }

  private:
    std::string fetch_text(const std::string& url) const;  // throws

    std::filesystem::path registry_file_;
    DeploymentConfig deployment_;
    HttpClient http_;
    mutable std::mutex mutex_;
    nlohmann::json registry_;
};

}  // namespace korvane
