/*
 * Installs and tracks the four prerequisite add-ons using a fixed item list built from deployment
 * settings, remote versions cached from the repository index or from each add-on's own version
 * source, and presence checks under Resources/plugins. Each asynchronous entry point wraps its
 * synchronous twin in a worker thread that this object owns and that the destructor joins. An
 * install takes install_mutex_, resolves the archive URL (filled from the index for the bridge and
 * FlyWithLua), downloads and unpacks it into the matching install routine, then records the
 * version in the registry. data_mutex_ is held only to copy or update items_, remote_versions_ and
 * repo_data_.
 */
#include "addons/prerequisites.hpp"

#include <stdexcept>
#include <system_error>

#include "addons/addon_install.hpp"
#include "addons/addon_text.hpp"
#include "addons/safe_zip.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Returns a pointer into the vector passed in, so it is only valid while that vector lives;
// callers pass a temporary from items() and either compare with null or copy the element in the
// same full expression.
const PrereqItem* find_item(const std::vector<PrereqItem>& items, std::string_view key) {
    for (const auto& item : items) {
        if (item.key == key) {
            return &item;
        }
    }
    return nullptr;
}

// These two keys get their archive URL and version from the repository index entry instead of from
// deployment settings.
bool takes_url_from_index(std::string_view key) {
    return key == KEY_BRIDGE || key == KEY_FLYWITHLUA;
}

}  // namespace

// Fields run key, name, url, presence, api_url, config_url, raw_version_url.
// install_all_missing_sync walks this order, so FlyWithLua comes before the two scripts placed in
// its Scripts folder, and the bridge URL starts empty.
std::vector<PrereqItem> default_prereq_items(const DeploymentConfig& d) {
    return {
        {std::string(KEY_BRIDGE), "Korvane Bridge", "", "KorvaneBridge", "", "", ""},
        {std::string(KEY_FLYWITHLUA), "FlyWithLua", d.get("FLYWITHLUA_URL"), "FlyWithLua",
         d.get("FLYWITHLUA_API_URL"), "", ""},
        {std::string(KEY_SGES), "Simple Ground Equip.", d.get("SGES_ZIP_URL"),
         "FlyWithLua/Scripts/Simple_Ground_Equipment_and_Services.lua", "",
         d.get("SGES_CONFIG_URL"), ""},
        {std::string(KEY_SIMLOAD), "Simload Manager", d.get("SIMLOAD_MANAGER_ZIP_URL"),
         "FlyWithLua/Scripts/SimloadManager.lua", "", "", d.get("SIMLOAD_MANAGER_VERSION_URL")},
    };
}

// ok false means the transfer itself failed; any other status than 200, such as a 404, throws
// "HTTP 404 for <url>".
std::string download_archive(const HttpClient& http, const std::string& url) {
    HttpResponse response = http.get(url, {}, kNoTimeout);
    if (!response.ok) {
        throw std::runtime_error(response.error);
    }
    if (response.status != 200) {
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for " + url);
    }
    return std::move(response.body);
}

PrerequisitesManager::PrerequisitesManager(std::shared_ptr<PluginManager> registry,
                                           PrereqEnvironment environment)
    : registry_(std::move(registry)),
      environment_(std::move(environment)),
      items_(default_prereq_items(registry_->deployment())) {}

// The list is swapped out under the lock and joined without it, so the destructor blocks until
// every in-flight install or refresh has finished.
PrerequisitesManager::~PrerequisitesManager() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.thread.join();
    }
}

void PrerequisitesManager::start_worker(std::function<void()> work) {
    std::lock_guard lock(workers_mutex_);
    // Finished workers are joined here, so the list stays as short as the work in flight.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) {
            return false;
        }
        w.thread.join();
        return true;
    });
    // The flag is shared by the thread and its list entry; it is set only after the work and any
    // failure log, so erase_if joins a thread only when the join returns at once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                  try {
                                      work();
                                  } catch (const std::exception& e) {
                                      log_line("[Prereqs] Worker failed: {}", e.what());
                                  }
                                  done->store(true);
                              }),
                              done});
}

std::vector<PrereqItem> PrerequisitesManager::items() const {
    std::lock_guard lock(data_mutex_);
    return items_;
}

void PrerequisitesManager::refresh_remote_versions(Done done) {
    // done runs on the worker thread whether or not any fetch failed, because the sync version
    // logs its failures instead of throwing.
    start_worker([this, done = std::move(done)] {
        refresh_remote_versions_sync();
        if (done) {
            done();
        }
    });
}

void PrerequisitesManager::refresh_remote_versions_sync() {
    // A failed fetch leaves the index empty and still overwrites repo_data_, so the bridge and
    // FlyWithLua get no new version this round.
    RepoIndex index;
    try {
        index = registry_->fetch_repo_versions();
    } catch (const std::exception& e) {
        log_line("[Prereqs] Failed to fetch repo data: {}", e.what());
    }
    {
        std::lock_guard lock(data_mutex_);
        repo_data_ = index;
    }
    // Walks a copy, so network calls run without data_mutex_ held.
    for (const PrereqItem& item : items()) {
        // Skips an item with no deployment URL, for example SGES when SGES_ZIP_URL is empty,
        // unless the index supplies its URL.
        if (item.url.empty() && !takes_url_from_index(item.key)) {
            continue;
        }
        try {
            std::string version;
            std::string url;
            if (takes_url_from_index(item.key)) {
                const auto it = index.find(index_name_of(item.key));
                if (it != index.end()) {
                    version = it->second.version;
                    url = registry_->repo_file_url(it->second.file);
                }
            } else {
                version = registry_->get_remote_version(item.key, item.api_url, item.config_url,
                                                        item.raw_version_url);
            }
            // The URL is written into items_ so a later install can skip its own index fetch; an
            // empty version leaves any earlier cached version in place.
            std::lock_guard lock(data_mutex_);
            if (!url.empty()) {
                for (auto& own : items_) {
                    if (own.key == item.key) {
                        own.url = url;
                    }
                }
            }
            if (!version.empty()) {
                remote_versions_[item.key] = version;
                log_line("[Prereqs] Cached remote version for {}: {}", item.key, version);
            }
        } catch (const std::exception& e) {
            log_line("[Prereqs] Failed to check update for {}: {}", item.key, e.what());
        }
    }
}

std::map<std::string, PrereqStatus> PrerequisitesManager::get_status() const {
    // With no X-Plane folder every item reads as not installed, and the two scripts read as
    // disabled.
    const fs::path xplane = environment_.xplane_folder ? environment_.xplane_folder() : fs::path();
    const fs::path plugins = xplane / "Resources" / "plugins";
    std::map<std::string, std::string> remote;
    std::vector<PrereqItem> all;
    {
        std::lock_guard lock(data_mutex_);
        remote = remote_versions_;
        all = items_;
    }
    std::error_code ec;
    // The error_code overloads make a filesystem error read as false instead of throwing.
    const bool fwl_missing = xplane.empty() || !fs::is_directory(plugins / "FlyWithLua", ec);
    std::map<std::string, PrereqStatus> status;
    for (const auto& item : all) {
        PrereqStatus s;
        s.name = item.name;
        if (!xplane.empty()) {
            s.installed = fs::exists(plugins / fs::path(item.presence), ec);
        }
        if (s.installed) {
            // The version comes only from the registry record, not from disk; an empty record
            // becomes "no version".
            s.version = registry_->recorded_version(item.key);
            if (s.version->empty()) {
                s.version.reset();
            }
        }
        if (const auto it = remote.find(item.key); it != remote.end()) {
            s.remote_version = it->second;
        }
        // Plain string inequality: recorded "1.2" with remote "1.3" gives true, and so would a
        // newer local build; with no recorded version it is false even when a remote one is known.
        s.update_avail = s.version && s.remote_version && *s.version != *s.remote_version;
        s.disabled = (item.key == KEY_SGES || item.key == KEY_SIMLOAD) && fwl_missing;
        status[item.key] = std::move(s);
    }
    return status;
}

nlohmann::json PrerequisitesManager::status_json() const {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [key, s] : get_status()) {
        // Absent optionals become JSON null.
        data[key] = {{"installed", s.installed},
                     {"version", s.version ? nlohmann::json(*s.version) : nlohmann::json()},
                     {"remote_version",
                      s.remote_version ? nlohmann::json(*s.remote_version) : nlohmann::json()},
                     {"update_avail", s.update_avail},
                     {"disabled", s.disabled},
                     {"name", s.name}};
    }
    return data;
}

void PrerequisitesManager::install_item(const std::string& key, OnSuccess on_success,
                                        OnError on_error) {
    // An unknown key is rejected on the calling thread, so on_error then runs there and not on a
    // worker.
    if (find_item(items(), key) == nullptr) {
        if (on_error) {
            on_error("Unknown item " + key);
        }
        return;
    }
    start_worker([this, key, on_success = std::move(on_success), on_error = std::move(on_error)] {
        if (const auto error = install_item_sync(key)) {
            if (on_error) {
                on_error(*error);
            }
        } else if (on_success) {
            on_success(key);
        }
    });
}

std::optional<std::string> PrerequisitesManager::install_item_sync(const std::string& key) {
    // install_mutex_ serializes this install against other installs and every other holder of
    // install_mutex(); exceptions become the returned text.
    if (find_item(items(), key) == nullptr) {
        return "Unknown item " + key;
    }
    std::lock_guard install_lock(install_mutex_);
    try {
        return install_locked(key);
    } catch (const std::exception& e) {
        log_line("[Prereqs] Install failed for {}: {}", key, e.what());
        return std::string(e.what());
    }
}

std::optional<std::string> PrerequisitesManager::install_locked(const std::string& key) {
    // Precondition: install_mutex_ is held. An empty running check is skipped.
    if (environment_.xplane_running && environment_.xplane_running()) {
        throw std::runtime_error("X-Plane is running. Please close it first.");
    }
    const fs::path xplane = environment_.xplane_folder ? environment_.xplane_folder() : fs::path();
    if (xplane.empty()) {
        throw std::runtime_error("X-Plane path not found");
    }
    // The key was already checked, and the element is copied before the temporary vector from
    // items() is destroyed.
    PrereqItem item = *find_item(items(), key);
    // Fills the URL if no refresh has supplied one yet; a failed index fetch throws out of the
    // install.
    if (item.url.empty() && takes_url_from_index(key)) {
        const RepoIndex index = registry_->fetch_repo_versions();
        std::lock_guard lock(data_mutex_);
        repo_data_ = index;
        if (const auto it = index.find(index_name_of(key)); it != index.end()) {
            item.url = registry_->repo_file_url(it->second.file);
            for (auto& own : items_) {
                if (own.key == key) {
                    own.url = item.url;
                }
            }
        }
    }
    if (item.url.empty()) {
        throw std::runtime_error("No URL for " + key);
    }

    std::string version;
    std::optional<RepoEntry> index_entry;
    // Index items take their version from repo_data_, the latest refresh or the fetch just above;
    // a failed version lookup gives empty text and the install goes on without recording a
    // version.
    if (takes_url_from_index(key)) {
        std::lock_guard lock(data_mutex_);
        if (const auto it = repo_data_.find(index_name_of(key)); it != repo_data_.end()) {
            index_entry = it->second;
            version = it->second.version;
        }
    } else {
        version =
            registry_->get_remote_version(key, item.api_url, item.config_url, item.raw_version_url);
    }

    log_line("[Prereqs] Downloading {}...", key);
    std::string body = download_archive(registry_->http(), item.url);
    log_line("[Prereqs] Extracting {}...", key);
    ZipReader archive(std::move(body));

    const fs::path plugins = xplane / "Resources" / "plugins";
    fs::create_directories(plugins);
    if (key == KEY_FLYWITHLUA) {
        // A FlyWithLua index entry typed "lua" is unpacked straight into Scripts; any other type
        // takes the full plug-in install.
        if (index_entry && index_entry->type == "lua") {
            archive.extract_all(plugins / "FlyWithLua" / "Scripts");
        } else {
            install_flywithlua_plugin(archive, plugins, environment_.temp_root);
        }
    } else if (key == KEY_BRIDGE) {
        BridgeInstallStyle style;
        // The hook is called before the bridge's backup, copy and restore steps.
        style.before_step = environment_.before_bridge_step;
        install_bridge_archive(archive, plugins, environment_.temp_root, style);
    } else {
        install_script_package(archive, plugins, environment_.temp_root);
    }

    // With an empty version the registry keeps its old record.
    if (!version.empty()) {
        registry_->set_installed_version(key, version);
    }
    log_line("[Prereqs] Installed {} successfully", key);
    return std::nullopt;
}

void PrerequisitesManager::install_all_missing(Done done) {
    start_worker([this, done = std::move(done)] {
        if (install_all_missing_sync() && done) {
            done();
        }
    });
}

bool PrerequisitesManager::install_all_missing_sync() {
    // Works from one status snapshot; disabled items still count when missing, and with no X-Plane
    // folder the first install fails with "X-Plane path not found" and stops the chain.
    const auto status = get_status();
    std::vector<std::string> to_install;
    for (const auto& item : items()) {
        const auto it = status.find(item.key);
        if (it != status.end() && !it->second.installed) {
            to_install.push_back(item.key);
        }
    }
    if (to_install.empty()) {
        log_line("[Prereqs] Nothing to install.");
        return true;
    }
    for (std::size_t idx = 0; idx < to_install.size(); ++idx) {
        const std::string& key = to_install[idx];
        log_line("[Prereqs] Auto-install step {}/{}: {}", idx + 1, to_install.size(), key);
        // Stops at the first failure; add-ons installed earlier in the chain stay installed.
        if (const auto error = install_item_sync(key)) {
            log_line("Chain failed at {}: {}", key, *error);
            return false;
        }
    }
    return true;
}

}  // namespace korvane
