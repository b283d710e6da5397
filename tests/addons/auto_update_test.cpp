/*
 * Tests the automatic update pass and the server's own update check against a local Publisher that
 * serves manifests, the repo index and zip packages. check_for_updates runs over a table of
 * manifests and is judged by its result kind and log lines. The AutoUpdateTest fixture shares one
 * PluginManager registry with a PrerequisitesManager, then passes that manager and an
 * AutoUpdateEnvironment to auto_update_plugins. The environment's callbacks read fixture fields
 * when called, so a test can flip the simulator flag or pick a failing step between calls.
 */
#include "addons/auto_update.hpp"

#include <gtest/gtest.h>

#include "addons/addon_fixtures.hpp"
#include "addons/plugin_manager.hpp"
#include "addons/prerequisites.hpp"
#include "addons/skunkcrafts.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::LogCapture;
using test::Publisher;
using test::read_text;
using test::TempDir;
using test::tree_of;
using test::write_text;

// One row of the self-update table. For failures the expected line is only a prefix, because the
// error text follows it.
struct ManifestCase {
    const char* name;
    std::optional<std::string> body;  // none: the manifest is not there (404)
    SelfUpdateResult::Kind kind;
    const char* line;
};

// The running build is 2026.02.28.40, so only the last field, 40, is compared. 41 is newer, and an
// equal 40 is up to date whatever the date. 9 counts as older, so the comparison is numeric: as
// text, "9" would sort after "40". A missing version counts as up to date, while a non-numeric
// build or a broken or absent manifest fails.
TEST(SelfUpdateCheck, ComparesBuildNumbersOnly) {
    Publisher publisher;
    const ManifestCase cases[] = {
        {"newer build", R"({"version": "2026.02.28.41"})", SelfUpdateResult::Kind::update_available,
         "Update available: 2026.02.28.41"},
        {"same build, newer date", R"({"version": "2027.01.01.40"})",
         SelfUpdateResult::Kind::up_to_date, "Server is up to date."},
        {"older build", R"({"version": "2026.01.01.9"})", SelfUpdateResult::Kind::up_to_date,
         "Server is up to date."},
        {"no version", R"({"notes": "x"})", SelfUpdateResult::Kind::up_to_date,
         "Server is up to date."},
        {"build not a number", R"({"version": "2026.03.01.rc1"})", SelfUpdateResult::Kind::failed,
         "Version parsing failed: "},
        {"invalid JSON", "{oops", SelfUpdateResult::Kind::failed, "Update check failed: "},
        {"unreachable", std::nullopt, SelfUpdateResult::Kind::failed, "Update check failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One publisher serves every case, so the path is overwritten or removed to drop the
        // previous case's manifest.
        if (c.body) {
            publisher.put("/update.json", *c.body);
        } else {
            publisher.remove("/update.json");
        }
        // A fresh capture per case keeps one case's log lines from satisfying the next case's
        // checks.
        LogCapture log;
        const auto result = check_for_updates(
            test::test_deployment({{"UPDATE_JSON_URL", publisher.url("/update.json")}}),
            "2026.02.28.40");
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_TRUE(log.has("Checking for updates..."));
        EXPECT_TRUE(log.has(c.line));
    }
    // Requests from all cases carry the running version in the agent string.
    for (const auto& request : publisher.server().requests()) {
        EXPECT_EQ(request.header("User-Agent"), "KVNT-Server/2026.02.28.40");
    }
    LogCapture log;
    // With no UPDATE_JSON_URL in the deployment and no version argument, the check reports
    // failure.
    EXPECT_EQ(check_for_updates(test::test_deployment()).kind, SelfUpdateResult::Kind::failed);
}

// The registry is held both here and by the prerequisites manager, so versions recorded during an
// update can be read back through registry.
class AutoUpdateTest : public ::testing::Test {
  protected:
    AutoUpdateTest() {
        fs::create_directories(temp_root);
        registry = std::make_shared<PluginManager>(
            dir / "installed_plugins.json",
            test::test_deployment({{"PLUGINS_REPO_RAW_URL", publisher.url("/repo")},
                                   {"SGES_ZIP_URL", publisher.url("/sges.zip")},
                                   {"SGES_CONFIG_URL", publisher.url("/sges.cfg")}}));
        PrereqEnvironment env;
        env.xplane_folder = [this] { return xplane; };
        env.xplane_running = [] { return false; };
        env.temp_root = temp_root;
        prereqs = std::make_unique<PrerequisitesManager>(registry, env);
        environment.xplane_folder = [this] { return xplane; };
        // Read on every call, so setting simulator mid-test changes the next update pass.
        environment.simulator_running = [this] { return simulator.load(); };
        environment.temp_root = temp_root;
        environment.refresh_ui = [this] { ++refreshes; };
        // Throws when the named bridge step equals fail_at, injecting a failure at exactly one
        // point of the bridge update.
        environment.before_bridge_step = [this](std::string_view step) {
            if (step == fail_at) {
                throw std::runtime_error("injected");
            }
        };
        // Publishes bridge 2.0 under the index name Korvane Bridge. Its package has win.xpl
        // directly inside KorvaneBridge, so the root is found by the .xpl file, and the package
        // ships its own A320.dat.
        publisher.put("/repo/plugin.txt", "Korvane Bridge; plugin; 2.0; kb.zip\n");
        publisher.put("/repo/kb.zip",
                      build_zip({{"KorvaneBridge/win.xpl", "new plugin", {}},
                                 {"KorvaneBridge/version.txt", "2.0", {}},
                                 {"KorvaneBridge/Aircraft/A320.dat", "package A320", {}}}));
        // SGES 79.0 is newer than the 78.8 recorded in the scripts test.
        publisher.put("/sges.cfg", "version|79.0\n");
        publisher.put(
            "/sges.zip",
            build_zip({{"SGES/Scripts/Simple_Ground_Equipment_and_Services.lua", "sges 79", {}}}));
    }

    // A320.dat also exists in the package and MD11.dat does not, so the two files show which side
    // wins a merge.
    void make_user_bridge(const std::string& version) {
        write_text(plugins / "KorvaneBridge" / "version.txt", version);
        write_text(plugins / "KorvaneBridge" / "Aircraft" / "aircraft_layouts.db", "user db");
        write_text(plugins / "KorvaneBridge" / "Aircraft" / "A320.dat", "user A320");
        write_text(plugins / "KorvaneBridge" / "Aircraft" / "MD11.dat", "user MD11");
    }

    // Declared first because the path members below are initialised from it, in declaration order.
    TempDir dir;
    fs::path xplane = dir / "XP";
    fs::path plugins = xplane / "Resources" / "plugins";
    fs::path temp_root = dir / "tmp";
    Publisher publisher;
    std::shared_ptr<PluginManager> registry;
    std::unique_ptr<PrerequisitesManager> prereqs;
    AutoUpdateEnvironment environment;
    std::atomic<bool> simulator{false};
    std::string fail_at;
    int refreshes = 0;
};

// The package replaces the plugin and version and overwrites A320.dat. MD11.dat and the layout
// database, which the package lacks, survive. A kvn_auto_backup_ folder is left in temp_root, and
// the UI refresh callback runs once.
TEST_F(AutoUpdateTest, UpdatesTheInstalledBridgeKeepingTheUsersLayouts) {
    make_user_bridge("1.0");
    LogCapture log;
    EXPECT_TRUE(auto_update_plugins(*prereqs, nullptr, environment));
    EXPECT_EQ(tree_of(plugins / "KorvaneBridge"),
              (std::map<std::string, std::string>{{"Aircraft/A320.dat", "package A320"},
                                                  {"Aircraft/MD11.dat", "user MD11"},
                                                  {"Aircraft/aircraft_layouts.db", "user db"},
                                                  {"version.txt", "2.0"},
                                                  {"win.xpl", "new plugin"}}));
    EXPECT_EQ(registry->recorded_version("KorvaneBridge"), "2.0");
    EXPECT_TRUE(log.has("Auto-updating KorvaneBridge: v1.0 -> v2.0"));
    EXPECT_TRUE(log.has("[AutoUpdate] Extracting to temp: "));
    EXPECT_TRUE(log.has("[AutoUpdate] Found Plugin Root (contains .xpl): "));
    EXPECT_TRUE(log.has("Auto-updated KorvaneBridge to v2.0"));
    bool backup = false;
    for (const auto& e : fs::directory_iterator(temp_root)) {
        backup |= e.path().filename().string().starts_with("kvn_auto_backup_");
    }
    EXPECT_TRUE(backup);
    EXPECT_EQ(refreshes, 1);
    // The missing SGES script is not installed, though SGES publishes a newer version.
    EXPECT_FALSE(fs::exists(plugins / "FlyWithLua"));
    EXPECT_EQ(publisher.count("/sges.zip"), 0U);
}

// While the simulator runs, the pass returns false and 1.0 stays. With no version.txt and nothing
// recorded there is nothing to compare, so the pass returns true but never downloads the package.
TEST_F(AutoUpdateTest, NothingHappensWhileASimulatorRunsOrWithoutALocalVersion) {
    make_user_bridge("1.0");
    simulator = true;
    LogCapture log;
    EXPECT_FALSE(auto_update_plugins(*prereqs, nullptr, environment));
    EXPECT_TRUE(log.has("Auto-update: Skipped (Simulator is active)"));
    EXPECT_EQ(read_text(plugins / "KorvaneBridge" / "version.txt"), "1.0");
    simulator = false;

    // No version.txt and nothing recorded: never updated.
    fs::remove(plugins / "KorvaneBridge" / "version.txt");
    EXPECT_TRUE(auto_update_plugins(*prereqs, nullptr, environment));
    EXPECT_EQ(publisher.count("/repo/kb.zip"), 0U);
    EXPECT_FALSE(fs::exists(plugins / "KorvaneBridge" / "win.xpl"));
}

// The throw at the backup step ends this entry, and both the backup error and the per-entry error
// are logged. The plugins tree is exactly as before, and no version is recorded.
TEST_F(AutoUpdateTest, AFailedBackupEndsTheEntryBeforeAnythingIsRemoved) {
    make_user_bridge("1.0");
    const auto before = tree_of(plugins);
    fail_at = "backup";
    LogCapture log;
    auto_update_plugins(*prereqs, nullptr, environment);
    EXPECT_EQ(tree_of(plugins), before);
    EXPECT_TRUE(log.has("[AutoUpdate] Failed DB backup: injected"));
    EXPECT_TRUE(log.has("Auto-update failed for KorvaneBridge: injected"));
    EXPECT_EQ(registry->recorded_version("KorvaneBridge"), "");
}

// SGES counts as installed because its script exists and 78.8 is recorded, so it moves to 79.0.
// Tool's skunkcrafts config says version 1, and its module URL points at the publisher, where
// version 2 and a one-file size list are served. With Skunkcrafts enabled and the manager passed
// in, tool.xpl is replaced and 2 is recorded under the item's id.
TEST_F(AutoUpdateTest, InstalledScriptsAndSkunkcraftsPluginsFollow) {
    write_text(plugins / "FlyWithLua" / "Scripts" / "Simple_Ground_Equipment_and_Services.lua",
               "sges 78");
    registry->set_installed_version("SGES", "78.8");
    write_text(plugins / "Tool" / "skunkcrafts_updater.cfg",
               "module|" + publisher.url("/tool/") + "\nversion|1\n");
    publisher.put("/tool/skunkcrafts_updater.cfg",
                  "module|" + publisher.url("/tool/") + "\nversion|2\n");
    publisher.put("/tool/skunkcrafts_updater_sizeslist.txt", "tool.xpl|-1\n");
    publisher.put("/tool/tool.xpl", "tool 2");
    SkunkcraftsManager skunk(test::test_deployment());
    // Built before the pass so its id can look up the recorded version afterwards.
    const SkunkItem item = *skunk.item_from_folder(plugins / "Tool", "Plugin");
    environment.skunkcrafts_enabled = [] { return true; };
    LogCapture log;
    EXPECT_TRUE(auto_update_plugins(*prereqs, &skunk, environment));
    EXPECT_EQ(
        read_text(plugins / "FlyWithLua" / "Scripts" / "Simple_Ground_Equipment_and_Services.lua"),
        "sges 79");
    EXPECT_EQ(registry->recorded_version("SGES"), "79.0");
    EXPECT_EQ(read_text(plugins / "Tool" / "tool.xpl"), "tool 2");
    EXPECT_TRUE(log.has("Auto-updating Skunkcrafts plugin: Tool to v2"));
    EXPECT_TRUE(log.has("Successfully updated Tool"));
    EXPECT_EQ(registry->recorded_version(item.id), "2");
}

}  // namespace
}  // namespace korvane
