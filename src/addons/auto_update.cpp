/*
 * Checks the published server version and updates installed add-ons. check_for_updates fetches a
 * JSON manifest and compares only build numbers taken by build_number. auto_update_plugins decides
 * whether to run, orders the prerequisite items and hands each one to update_one, which compares
 * local and remote versions, downloads the archive under the prerequisites' install mutex and
 * picks an installer by item key; SkunkCrafts plug-ins follow through SkunkcraftsManager. A
 * failing item is logged and the run goes on with the next.
 */
#include "addons/auto_update.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "addons/addon_install.hpp"
#include "addons/addon_text.hpp"
#include "addons/prerequisites.hpp"
#include "addons/safe_zip.hpp"
#include "addons/skunkcrafts.hpp"
#include "addons/version_compare.hpp"
#include "core/http_client.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

SelfUpdateResult check_for_updates(const DeploymentConfig& deployment, std::string_view current) {
    log_line("Checking for updates...");
    SelfUpdateResult result;
    // Every failure before the comparison returns the default result, whose kind is failed;
    // latest_version is filled only once a manifest was read.
    std::string latest;
    try {
        // The User-Agent is "KVNT-Server/" followed by `current`.
        const HttpClient http(
            addon_http_options(deployment, "KVNT-Server/" + std::string(current)));
        const std::string url = deployment.get("UPDATE_JSON_URL");
        if (url.empty()) {
            throw std::runtime_error("UPDATE_JSON_URL is not configured");
        }
        const auto manifest = nlohmann::json::parse(fetch_ok(http, url, std::chrono::seconds(5)));
        latest =
            manifest.is_object() && manifest.contains("version") && manifest["version"].is_string()
                ? manifest["version"].get<std::string>()
                : std::string("0.0.0.0");
    } catch (const std::exception& e) {
        log_line("Update check failed: {}", e.what());
        return result;
    }
    result.latest_version = latest;
    const auto mine = build_number(current);
    const auto theirs = build_number(latest);
    // An unparsable build number on either side leaves kind as failed, but latest_version stays
    // set.
    if (!mine || !theirs) {
        log_line("Version parsing failed: build number of \"{}\" is not an integer",
                 !mine ? std::string(current) : latest);
        return result;
    }
    // Only a strictly greater published build counts; an equal or lower one reports up to date.
    if (*theirs > *mine) {
        log_line("Update available: {}", latest);
        result.kind = SelfUpdateResult::Kind::update_available;
    } else {
        log_line("Server is up to date.");
        result.kind = SelfUpdateResult::Kind::up_to_date;
    }
    return result;
}

namespace {

void update_one(PrerequisitesManager& prereqs, const PrereqItem& item, const fs::path& xplane,
                const AutoUpdateEnvironment& environment) {
    PluginManager& registry = prereqs.registry();
    const fs::path plugins = xplane / "Resources" / "plugins";
    std::error_code ec;
    // presence is a path relative to Resources/plugins; an error while checking also counts as
    // absent.
    if (!fs::exists(plugins / fs::path(item.presence), ec)) {
        return;  // the auto-update never installs a missing add-on
    }
    const std::string local_ver = registry.get_local_version(item.key, xplane);
    const std::string remote_ver =
        registry.get_remote_version(item.key, item.api_url, item.config_url, item.raw_version_url);
    // get_remote_version logs and returns an empty string on failure, so a failed lookup ends here
    // silently.
    if (remote_ver.empty() || !is_new_version_available(local_ver, remote_ver)) {
        return;
    }
    log_line("Auto-updating {}: v{} -> v{}", item.key, local_ver, remote_ver);
    // The item's own URL wins; the repository index is asked only when it has none.
    std::string download_url = item.url;
    if (download_url.empty()) {
        download_url = registry.get_download_url(item.key);
    }
    if (download_url.empty()) {
        log_line("Could not resolve download URL for {}", item.key);
        return;
    }
    // Held from the download until the version is recorded, so this install is serialized with
    // every other holder of the same mutex.
    std::lock_guard install_lock(prereqs.install_mutex());
    log_line("Downloading {} from {}...", item.key, download_url);
    ZipReader archive(download_archive(registry.http(), download_url));
    if (item.key == KEY_FLYWITHLUA) {
        // FlyWithLua is unpacked directly over the plug-ins folder here, without
        // install_flywithlua_plugin's staging and Scripts carry-over.
        archive.extract_all(plugins);
    } else if (item.key == KEY_BRIDGE) {
        BridgeInstallStyle style;
        style.debug_prefix = "[AutoUpdate]";
        style.prefix = "[AutoUpdate]";
        style.backup_prefix = "kvn_auto_backup_";
        style.auto_update = true;
        style.before_step = environment.before_bridge_step;
        install_bridge_archive(archive, plugins, environment.temp_root, style);
    } else {
        install_script_package(archive, plugins, environment.temp_root);
    }
    // Reached only when the install did not throw, so a failed install leaves the recorded version
    // as it was.
    registry.set_installed_version(item.key, remote_ver);
    log_line("Auto-updated {} to v{}", item.key, remote_ver);
}

}  // namespace

bool auto_update_plugins(PrerequisitesManager& prereqs, const SkunkcraftsManager* skunk,
                         const AutoUpdateEnvironment& environment) {
    // A missing simulator_running callback counts as not running.
    if (environment.simulator_running && environment.simulator_running()) {
        log_line("Auto-update: Skipped (Simulator is active)");
        return false;
    }
    log_line("Running plugin auto-update...");
    const fs::path xplane = environment.xplane_folder ? environment.xplane_folder() : fs::path();
    // No X-Plane folder means nothing to update, yet the run reports true, not a skip.
    if (xplane.empty()) {
        return true;
    }
    // The auto-update's own order: FlyWithLua before the bridge.
    std::vector<PrereqItem> items = prereqs.items();
    // Moves the FlyWithLua item to the front and keeps the others in their listed order, e.g.
    // [bridge, sges, flywithlua] becomes [flywithlua, bridge, sges].
    std::stable_partition(items.begin(), items.end(),
                          [](const PrereqItem& item) { return item.key == KEY_FLYWITHLUA; });
    for (const PrereqItem& item : items) {
        try {
            update_one(prereqs, item, xplane, environment);
        } catch (const std::exception& e) {
            log_line("Auto-update failed for {}: {}", item.key, e.what());
        }
    }
    if (skunk != nullptr && environment.skunkcrafts_enabled && environment.skunkcrafts_enabled()) {
        // One try covers the whole SkunkCrafts pass, so a throw from any plug-in stops the ones
        // after it.
        try {
            for (const SkunkItem& plugin : skunk->find_plugins(xplane)) {
                const SkunkUpdateCheck check = skunk->check_for_update(plugin);
                // needs_repair triggers an update even when the versions match.
                if (!check.has_update && !check.needs_repair) {
                    continue;
                }
                log_line("Auto-updating Skunkcrafts plugin: {} to v{}", plugin.name,
                         check.remote_version);
                if (skunk->update_plugin(plugin, check.base_url)) {
                    log_line("Successfully updated {}", plugin.name);
                    // The version is recorded only when update_plugin reports success, under the
                    // plug-in's id in the shared registry.
                    prereqs.registry().set_installed_version(plugin.id, check.remote_version);
                }
            }
        } catch (const std::exception& e) {
            log_line("Skunkcrafts auto-update error: {}", e.what());
        }
    }
    // Runs after both passes, whether or not any item failed.
    if (environment.refresh_ui) {
        environment.refresh_ui();
    }
    return true;
}

}  // namespace korvane
