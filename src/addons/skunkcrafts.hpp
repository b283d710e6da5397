// Any thread; every call blocks (run it on a worker). The client of add-ons that publish
// updates through skunkcrafts_updater.cfg files: scanning, channel switch, update check and
// file-by-file update. Network and file failures are logged and become a negative answer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deployment.hpp"
#include "core/http_client.hpp"

namespace korvane {

using CfgMap = std::map<std::string, std::string>;

inline constexpr std::string_view SKUNK_CFG = "skunkcrafts_updater.cfg";
inline constexpr std::string_view SKUNK_BETA_CFG = "skunkcrafts_updater_beta.cfg";
inline constexpr std::string_view SKUNK_SIZES = "skunkcrafts_updater_sizeslist.txt";
inline constexpr std::string_view SKUNK_ONCE = "skunkcrafts_updater_oncelist.txt";

struct SkunkItem {
    std::string id;
    std::string name;
    std::string local_version;
    std::string path;
    bool is_beta = false;
    bool has_beta = false;
    std::string category;  // "Plugin", "Aircraft" or "Scenery"
    CfgMap cfg_data;
};

struct SkunkScan {
    std::vector<SkunkItem> plugins;
    std::vector<SkunkItem> aircraft;
    std::vector<SkunkItem> scenery;
};

struct SkunkUpdateCheck {
    bool has_update = false;
    std::string remote_version;
    std::string base_url;
    bool needs_repair = false;
};

// The cfg grammar over decoded text.
CfgMap parse_cfg_text(std::string_view text);
// A local cfg file: none when it does not exist; tries UTF-8, UTF-16 and Latin-1.
std::optional<CfgMap> parse_cfg(const std::filesystem::path& file);
// A published size list as (relative path, size) pairs; -1 means any size. Throws
// std::invalid_argument when a size is not an integer.
std::vector<std::pair<std::string, long long>> parse_sizes_list(std::string_view text);
// The folder URL a module line points at (always ending in "/").
std::string skunk_base_url(const std::string& module);
// The item record as the "skunk_status" message carries it.
nlohmann::json skunk_item_json(const SkunkItem& item);

// Where a branch archive is, for a base URL on the code host; none for any other host.
struct BranchArchive {
    std::string archive_url;
    std::string subpath;  // without outer slashes; empty for the whole repository
};
std::optional<BranchArchive> branch_archive_for(const std::string& base_url,
                                                const std::string& web_host,
                                                const std::string& raw_host);

class SkunkcraftsManager {
  public:
    // `debug_mode` (optional) turns on the scan's detail lines.
    explicit SkunkcraftsManager(const DeploymentConfig& deployment,
                                const std::atomic<bool>* debug_mode = nullptr);

    SkunkScan find_all_skunk_items(const std::filesystem::path& xplane_folder) const;
    std::vector<SkunkItem> find_plugins(const std::filesystem::path& xplane_folder) const;
    std::optional<SkunkItem> item_from_folder(const std::filesystem::path& folder,
                                              const std::string& category) const;
    bool toggle_beta(const std::filesystem::path& folder, bool enable_beta) const;
    SkunkUpdateCheck check_for_update(const SkunkItem& item) const;
    bool update_plugin(const SkunkItem& item, const std::string& base_url) const;

  private:
    std::optional<std::string> fetch_text(const std::string& url, std::chrono::seconds timeout,
                                          bool quiet_404) const;
    bool download_file(const std::string& url, const std::filesystem::path& destination) const;
    bool needs_repair(const SkunkItem& item, const std::string& base_url) const;
    bool branch_archive_fallback(const SkunkItem& item, const std::string& base_url) const;
    bool debug() const { return debug_mode_ != nullptr && debug_mode_->load(); }

    DeploymentConfig deployment_;
    HttpClient http_;
    const std::atomic<bool>* debug_mode_;
};

}  // namespace korvane
