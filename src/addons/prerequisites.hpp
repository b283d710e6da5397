// Any thread, locks internally; installs and refreshes run on worker threads this object owns
// (joined when it is destroyed). The installer of the four add-ons the system relies on.
// Failures are reported through the error callback / returned text and one log line.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addons/plugin_manager.hpp"

namespace korvane {

struct PrereqItem {
    std::string key;
    std::string name;
    std::string url;       // archive location; filled from the index for the bridge/FlyWithLua
    std::string presence;  // relative to Resources/plugins
    std::string api_url;
    std::string config_url;
    std::string raw_version_url;
};

struct PrereqStatus {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> remote_version;
    bool update_avail = false;
    bool disabled = false;
    std::string name;
};

// What the installer needs from its surroundings; tests point these at temporary folders.
struct PrereqEnvironment {
    std::function<std::filesystem::path()> xplane_folder;  // empty result: not found
    std::function<bool()> xplane_running;
    // Where backups and scratch folders go (the system's temporary folder by default).
    std::filesystem::path temp_root = std::filesystem::temp_directory_path();
    // Called before the bridge procedure's "backup", "copy" and "restore" steps.
    std::function<void(std::string_view step)> before_bridge_step;
};

// The four items in install order, with their archive and version locations.
std::vector<PrereqItem> default_prereq_items(const DeploymentConfig& deployment);

class PrerequisitesManager {
  public:
    using Done = std::function<void()>;
    using OnSuccess = std::function<void(const std::string& key)>;
    using OnError = std::function<void(const std::string& message)>;

    PrerequisitesManager(std::shared_ptr<PluginManager> registry, PrereqEnvironment environment);
    ~PrerequisitesManager();
    PrerequisitesManager(const PrerequisitesManager&) = delete;
    PrerequisitesManager& operator=(const PrerequisitesManager&) = delete;

    void refresh_remote_versions(Done done = {});
    void refresh_remote_versions_sync();

    std::map<std::string, PrereqStatus> get_status() const;
    // The status map as the "prereq_status" message carries it.
    nlohmann::json status_json() const;

    void install_item(const std::string& key, OnSuccess on_success = {}, OnError on_error = {});
    // The same install on the calling thread: nothing on success, else the failure's text.
    std::optional<std::string> install_item_sync(const std::string& key);

    void install_all_missing(Done done = {});
    // On the calling thread; true when the chain ran to its end.
    bool install_all_missing_sync();

    // Held by every writer of the X-Plane folder (installs and auto-updates).
    std::mutex& install_mutex() { return install_mutex_; }
    PluginManager& registry() { return *registry_; }
    const PrereqEnvironment& environment() const { return environment_; }
    std::vector<PrereqItem> items() const;

  private:
    void start_worker(std::function<void()> work);
    std::optional<std::string> install_locked(const std::string& key);

    std::shared_ptr<PluginManager> registry_;
    PrereqEnvironment environment_;
    mutable std::mutex data_mutex_;  // items_, remote_versions_, repo_data_
    std::vector<PrereqItem> items_;
    std::map<std::string, std::string> remote_versions_;
    RepoIndex repo_data_;
    std::mutex install_mutex_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex_;
    std::vector<Worker> workers_;
};

// Downloads an archive completely (no time-out; a transfer that stalls for 60 s ends) and
// throws with the failure's text unless the publisher answered 200.
std::string download_archive(const HttpClient& http, const std::string& url);

}  // namespace korvane
