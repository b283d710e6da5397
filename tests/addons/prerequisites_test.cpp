/*
 * Tests PrerequisitesManager, which installs the bridge plugin, FlyWithLua and two FlyWithLua
 * scripts from zips served by a local Publisher into an X-Plane folder, and reports their status.
 * An install downloads a zip, finds the package root while skipping macOS metadata, and copies it
 * into place. A bridge install first backs up the old folder into temp_root and merges the user's
 * layout files back; failures can be injected at its backup, copy and restore steps. make() builds
 * a fresh registry and manager from the current fixture fields, so tests set those fields before
 * calling it.
 */
#include "addons/prerequisites.hpp"

#include <gtest/gtest.h>

#include <future>

#include "addons/addon_fixtures.hpp"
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
using Tree = std::map<std::string, std::string>;

// A binary-looking database so a byte-for-byte comparison means something.
const std::string USER_DB = std::string("SQLite format 3\0\x01\x02user-layouts", 34);

class PrerequisitesTest : public ::testing::Test {
  protected:
    PrerequisitesTest() {
        fs::create_directories(plugins);
        fs::create_directories(temp_root);
        publisher.put("/sges/version.cfg", "version|78.8\n");
        publisher.put("/simload/version.txt", "v1.4.2");
    }

    // Every download and version location points at the publisher by default. Entries in extra
    // override them, including with an empty value. The shared registry is replaced on each call.
    std::unique_ptr<PrerequisitesManager> make(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> names = {
            {"PLUGINS_REPO_RAW_URL", publisher.url("/repo")},
            {"SGES_ZIP_URL", publisher.url("/sges.zip")},
            {"SGES_CONFIG_URL", publisher.url("/sges/version.cfg")},
            {"SIMLOAD_MANAGER_ZIP_URL", publisher.url("/simload.zip")},
            {"SIMLOAD_MANAGER_VERSION_URL", publisher.url("/simload/version.txt")}};
        for (auto& [k, v] : extra) {
            names[k] = v;
        }
        registry = std::make_shared<PluginManager>(dir / "installed_plugins.json",
                                                   test::test_deployment(names));
        PrereqEnvironment env;
        env.xplane_folder = [this] { return xplane; };
        env.xplane_running = [this] { return xplane_running.load(); };
        env.temp_root = temp_root;
        // Throws when the named bridge step equals fail_at, so one test can fail the install at a
        // chosen step.
        env.before_bridge_step = [this](std::string_view step) {
            if (step == fail_at) {
                throw std::runtime_error("injected failure at " + std::string(step));
            }
        };
        return std::make_unique<PrerequisitesManager>(registry, env);
    }

    // A user's bridge install: the database, layout files and the plug-in's own files.
    void make_user_bridge() {
        const fs::path bridge = plugins / "KorvaneBridge";
        write_text(bridge / "lin_x64" / "KorvaneBridge.xpl", "old plugin");
        write_text(bridge / "version.txt", "1.0");
        write_text(bridge / "Aircraft" / "aircraft_layouts.db", USER_DB);
        write_text(bridge / "Aircraft" / "A320.dat", "user A320 layout");
        write_text(bridge / "Aircraft" / "B738.dat", "user B738 layout");
        write_text(bridge / "aircraft_layouts.db", USER_DB + "top");
    }

    // A package zipped inside two KorvaneBridge folders, beside macOS metadata.
    void publish_bridge(const std::string& version = "2.0") {
        publisher.put("/repo/plugin.txt", "Korvane Bridge; plugin; " + version +
                                              "; bridge/KorvaneBridge.zip\n"
                                              "FlyWithLua; plugin; 2.8.12; fwl/FlyWithLua.zip\n");
        publisher.put(
            "/repo/bridge/KorvaneBridge.zip",
            build_zip({{"__MACOSX/KorvaneBridge/._lin.xpl", "junk", {}},
                       {"__MACOSX/KorvaneBridge/64/win.xpl", "junk", {}},
                       {"KorvaneBridge/KorvaneBridge/lin_x64/KorvaneBridge.xpl", "new plugin", {}},
                       {"KorvaneBridge/KorvaneBridge/version.txt", version, {}},
                       {"KorvaneBridge/KorvaneBridge/Aircraft/B738.dat", "package B738", {}},
                       {"KorvaneBridge/KorvaneBridge/Aircraft/aircraft_layouts.db", "seed", {}},
                       {"KorvaneBridge/.DS_Store", "junk", {}}}));
    }

    // With the default prefix, this lists the bridge backups left in temp_root.
    std::vector<fs::path> backups(const std::string& prefix = "kvn_backup_") const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(temp_root)) {
            if (e.path().filename().string().starts_with(prefix)) {
                found.push_back(e.path());
            }
        }
        return found;
    }

    TempDir dir;
    fs::path xplane = dir / "X-Plane 12";
    fs::path plugins = xplane / "Resources" / "plugins";
    fs::path temp_root = dir / "tmp";
    std::atomic<bool> xplane_running{false};
    std::string fail_at;
    Publisher publisher;
    std::shared_ptr<PluginManager> registry;
};

// The new plugin and version replace the old, and the package's B738 overwrites the user's. A320,
// which the package lacks, is kept. Both databases stay the user's despite the package's seed.
// Exactly one backup holds the old database.
TEST_F(PrerequisitesTest, BridgeReinstallKeepsTheUsersDatabaseAndLayouts) {
    make_user_bridge();
    publish_bridge();
    LogCapture log;
    auto manager = make();
    ASSERT_EQ(manager->install_item_sync("KorvaneBridge"), std::nullopt);

    const Tree expected = {
        {"Aircraft/A320.dat", "user A320 layout"},
        {"Aircraft/B738.dat", "package B738"},      // the package's file wins
        {"Aircraft/aircraft_layouts.db", USER_DB},  // the user's database always wins
        {"aircraft_layouts.db", USER_DB + "top"},
        {"lin_x64/KorvaneBridge.xpl", "new plugin"},
        {"version.txt", "2.0"},
    };
    EXPECT_EQ(tree_of(plugins / "KorvaneBridge"), expected);
    ASSERT_EQ(backups().size(), 1U);
    EXPECT_EQ(read_text(backups()[0] / "Aircraft" / "aircraft_layouts.db"), USER_DB);
    EXPECT_EQ(registry->recorded_version("KorvaneBridge"), "2.0");
    EXPECT_TRUE(log.has("[Debug] Found Plugin Root (contains 64 folder): "));
    EXPECT_TRUE(log.has("[Prereqs] Installed KorvaneBridge successfully"));
    // Scratch folders are gone; only the backup stays.
    for (const auto& e : fs::directory_iterator(temp_root)) {
        EXPECT_TRUE(e.path().filename().string().starts_with("kvn_backup_")) << e.path();
    }
}

struct FaultCase {
    const char* step;
    bool old_folder_kept;  // the failure came before the old folder was removed
};

// Each case resets the bridge and temp_root, so only one backup can exist. A failure at backup
// leaves the folder as it was. At copy or restore the old folder is already gone, so the backup
// must still hold both databases and both layouts. No case records a version.
TEST_F(PrerequisitesTest, FailedBridgeInstallLeavesTheUsersFilesRecoverable) {
    for (const FaultCase c :
         {FaultCase{"backup", true}, FaultCase{"copy", false}, FaultCase{"restore", false}}) {
        SCOPED_TRACE(c.step);
        fs::remove_all(plugins / "KorvaneBridge");
        fs::remove_all(temp_root);
        fs::create_directories(temp_root);
        make_user_bridge();
        const Tree before = tree_of(plugins / "KorvaneBridge");
        publish_bridge();
        fail_at = c.step;
        auto manager = make();
        const auto error = manager->install_item_sync("KorvaneBridge");
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("injected failure"), std::string::npos);
        EXPECT_EQ(registry->recorded_version("KorvaneBridge"), "");
        if (c.old_folder_kept) {
            EXPECT_EQ(tree_of(plugins / "KorvaneBridge"), before);
            continue;
        }
        ASSERT_EQ(backups().size(), 1U);
        const Tree saved = tree_of(backups()[0]);
        EXPECT_EQ(saved.at("aircraft_layouts.db"), USER_DB + "top");
        EXPECT_EQ(saved.at("Aircraft/aircraft_layouts.db"), USER_DB);
        EXPECT_EQ(saved.at("Aircraft/A320.dat"), "user A320 layout");
        EXPECT_EQ(saved.at("Aircraft/B738.dat"), "user B738 layout");
    }
}

// A running X-Plane refuses all four items before anything else. An empty archive URL, an HTTP
// 500, a body that is not a zip, a zip without a top-level folder, an unknown key and an empty
// X-Plane path each return an error. Afterwards the tree is unchanged and no backup exists.
TEST_F(PrerequisitesTest, EarlyFailuresTouchNothing) {
    make_user_bridge();
    publish_bridge();
    const Tree before = tree_of(xplane);
    LogCapture log;
    {
        xplane_running = true;
        auto manager = make();
        for (const char* key : {"KorvaneBridge", "FlyWithLua", "SGES", "SimloadMgr"}) {
            EXPECT_EQ(manager->install_item_sync(key),
                      "X-Plane is running. Please close it first.");
        }
        xplane_running = false;
    }
    {
        auto manager = make({{"SGES_ZIP_URL", ""}});
        EXPECT_EQ(manager->install_item_sync("SGES"), "No URL for SGES");
    }
    {
        // The publisher answers this path with status 500 and an empty body.
        publisher.put("/sges.zip", "", 500);
        auto manager = make();
        const auto error = manager->install_item_sync("SGES");
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("HTTP 500"), std::string::npos);
        publisher.put("/sges.zip", "not a zip at all");
        EXPECT_NE(manager->install_item_sync("SGES")->find("not a valid ZIP archive"),
                  std::string::npos);
        publisher.put("/sges.zip", build_zip({{"loose.lua", "x", {}}}));
        EXPECT_TRUE(manager->install_item_sync("SGES").has_value());  // no top-level folder
        EXPECT_EQ(manager->install_item_sync("Nope"), "Unknown item Nope");
    }
    {
        // With the folder path cleared, the install reports it not found. The path is restored so
        // the final comparison reads the real folder.
        xplane.clear();
        auto manager = make();
        EXPECT_EQ(manager->install_item_sync("SGES"), "X-Plane path not found");
        xplane = dir / "X-Plane 12";
    }
    EXPECT_EQ(tree_of(xplane), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(log.has("[Prereqs] Install failed for SGES: No URL for SGES"));
}

// The top folder SGES_78 is stripped, and the contents of its Scripts folder go to
// FlyWithLua/Scripts. README.md, ReadMe.MD and version.txt are not copied. The SGES folder
// replaces the old one, so stale.lua is gone, and mine.lua is untouched. Simload has no Scripts
// folder, so its top folder's contents land in Scripts directly.
TEST_F(PrerequisitesTest, ScriptPackagesGoIntoFlyWithLuaScripts) {
    write_text(plugins / "FlyWithLua" / "Scripts" / "Simple_Ground_Equipment_and_Services.lua",
               "old");
    write_text(plugins / "FlyWithLua" / "Scripts" / "SGES" / "stale.lua", "stale");
    write_text(plugins / "FlyWithLua" / "Scripts" / "mine.lua", "user script");
    publisher.put(
        "/sges.zip",
        build_zip({{"__MACOSX/._x", "junk", {}},
                   {"SGES_78/README.md", "readme", {}},
                   {"SGES_78/Scripts/Simple_Ground_Equipment_and_Services.lua", "new", {}},
                   {"SGES_78/Scripts/SGES/sounds.lua", "sounds", {}},
                   {"SGES_78/Scripts/version.txt", "78.8", {}},
                   {"SGES_78/Scripts/ReadMe.MD", "readme", {}}}));
    publisher.put("/simload.zip", build_zip({{"Simload/SimloadManager.lua", "simload", {}},
                                             {"Simload/modules/x.lua", "module", {}}}));
    auto manager = make();
    ASSERT_EQ(manager->install_item_sync("SGES"), std::nullopt);
    ASSERT_EQ(manager->install_item_sync("SimloadMgr"), std::nullopt);
    EXPECT_EQ(tree_of(plugins / "FlyWithLua" / "Scripts"),
              (Tree{{"SGES/sounds.lua", "sounds"},  // a folder replaces the old one whole
                    {"SimloadManager.lua", "simload"},
                    {"Simple_Ground_Equipment_and_Services.lua", "new"},
                    {"mine.lua", "user script"},
                    {"modules/x.lua", "module"}}));
    EXPECT_EQ(registry->recorded_version("SGES"), "78.8");
    // The v of the published v1.4.2 is dropped when recorded.
    EXPECT_EQ(registry->recorded_version("SimloadMgr"), "1.4.2");
}

// FlyWithLua is replaced from FlyWithLua_NG/FlyWithLua, and the old Scripts folder is carried
// over. User scripts and the SGES folder stay, while shared.lua, which the package also ships,
// takes the package's text. No FlyWithLua.kvn_new folder remains afterwards.
TEST_F(PrerequisitesTest, FlyWithLuaReplacementCarriesTheScriptsOver) {
    write_text(plugins / "FlyWithLua" / "lin_x64" / "FlyWithLua.xpl", "old fwl");
    write_text(plugins / "FlyWithLua" / "Scripts" / "mine.lua", "user script");
    write_text(plugins / "FlyWithLua" / "Scripts" / "shared.lua", "user version");
    write_text(plugins / "FlyWithLua" / "Scripts" / "SGES" / "a.lua", "sges");
    publish_bridge();
    publisher.put(
        "/repo/fwl/FlyWithLua.zip",
        build_zip({{"FlyWithLua_NG/FlyWithLua/lin_x64/FlyWithLua.xpl", "new fwl", {}},
                   {"FlyWithLua_NG/FlyWithLua/Scripts/shared.lua", "package", {}},
                   {"FlyWithLua_NG/FlyWithLua/Documentation/ChangeLog.txt", "v2.8.12", {}}}));
    auto manager = make();
    ASSERT_EQ(manager->install_item_sync("FlyWithLua"), std::nullopt);
    EXPECT_EQ(tree_of(plugins / "FlyWithLua"), (Tree{{"Documentation/ChangeLog.txt", "v2.8.12"},
                                                     {"Scripts/SGES/a.lua", "sges"},
                                                     {"Scripts/mine.lua", "user script"},
                                                     {"Scripts/shared.lua", "package"},
                                                     {"lin_x64/FlyWithLua.xpl", "new fwl"}}));
    EXPECT_EQ(registry->recorded_version("FlyWithLua"), "2.8.12");
    EXPECT_FALSE(fs::exists(plugins / "FlyWithLua.kvn_new"));
}

// Installed means present on disk, so SGES with only a recorded version is neither installed nor
// versioned. Remote versions come from the refresh above. update_avail only needs the texts to
// differ, even with 2.9 above 2.8.
TEST_F(PrerequisitesTest, StatusReportsPresenceVersionsAndDisabledScripts) {
    publish_bridge("2.8");
    auto manager = make();
    write_text(plugins / "FlyWithLua" / "Scripts" / "SimloadManager.lua", "x");
    fs::create_directories(plugins / "KorvaneBridge");
    registry->set_installed_version("KorvaneBridge", "2.9");
    registry->set_installed_version("SGES", "78.8");  // recorded, but not on disk
    manager->refresh_remote_versions_sync();

    auto status = manager->get_status();
    EXPECT_TRUE(status["KorvaneBridge"].installed);
    EXPECT_EQ(status["KorvaneBridge"].version, "2.9");
    EXPECT_EQ(status["KorvaneBridge"].remote_version, "2.8");
    EXPECT_TRUE(status["KorvaneBridge"].update_avail);  // the texts differ: that is enough
    EXPECT_FALSE(status["SGES"].installed);
    EXPECT_EQ(status["SGES"].version, std::nullopt);
    EXPECT_EQ(status["SGES"].remote_version, "78.8");
    EXPECT_FALSE(status["SGES"].disabled);
    EXPECT_TRUE(status["SimloadMgr"].installed);
    EXPECT_EQ(status["SimloadMgr"].name, "Simload Manager");

    // Without the FlyWithLua folder both scripts report disabled, and the bridge does not.
    fs::remove_all(plugins / "FlyWithLua");
    status = manager->get_status();
    EXPECT_TRUE(status["SGES"].disabled);
    EXPECT_TRUE(status["SimloadMgr"].disabled);
    EXPECT_FALSE(status["KorvaneBridge"].disabled);

    const auto json = manager->status_json();
    // A missing version is written as JSON null.
    EXPECT_EQ(json["SGES"]["version"], nullptr);
    EXPECT_EQ(json["KorvaneBridge"]["remote_version"], "2.8");

    // With no X-Plane folder, no item counts as installed.
    xplane.clear();
    for (const auto& [key, s] : manager->get_status()) {
        EXPECT_FALSE(s.installed) << key;
        EXPECT_EQ(s.version, std::nullopt) << key;
    }
}

// With every item present, the async chain logs that nothing needs installing and still calls its
// completion callback. From an empty plugins folder the chain runs in order. The failure at step 2
// returns false, the bridge from step 1 stays installed, and later steps never start.
TEST_F(PrerequisitesTest, InstallAllMissingRunsAChainThatStopsAtTheFirstFailure) {
    LogCapture log;
    {
        fs::create_directories(plugins / "KorvaneBridge");
        write_text(plugins / "FlyWithLua" / "Scripts" / "SimloadManager.lua", "x");
        write_text(plugins / "FlyWithLua" / "Scripts" / "Simple_Ground_Equipment_and_Services.lua",
                   "x");
        auto manager = make();
        std::promise<void> done;
        manager->install_all_missing([&] { done.set_value(); });
        // Blocks until the worker calls back, so the log check below sees the chain's output.
        done.get_future().get();
        EXPECT_TRUE(log.has("[Prereqs] Nothing to install."));
    }
    fs::remove_all(plugins);
    fs::create_directories(plugins);
    // FlyWithLua has no archive: the chain stops there and never asks for the scripts.
    publish_bridge();
    publisher.put("/repo/plugin.txt", "Korvane Bridge; plugin; 2.0; bridge/KorvaneBridge.zip\n");
    auto manager = make();
    EXPECT_FALSE(manager->install_all_missing_sync());
    EXPECT_TRUE(fs::exists(plugins / "KorvaneBridge" / "lin_x64" / "KorvaneBridge.xpl"));
    EXPECT_TRUE(log.has("[Prereqs] Auto-install step 1/4: KorvaneBridge"));
    EXPECT_TRUE(log.has("[Prereqs] Auto-install step 2/4: FlyWithLua"));
    EXPECT_TRUE(log.has("Chain failed at FlyWithLua: No URL for FlyWithLua"));
    EXPECT_FALSE(log.has("step 3/4"));
    EXPECT_EQ(publisher.count("/sges.zip"), 0U);
}

// Errors reach the error callback even for an unknown key. The callback runs on a thread other
// than the caller's, so results are passed through promises.
TEST_F(PrerequisitesTest, CallbacksReportOnWorkerThreads) {
    auto manager = make();
    std::promise<std::string> error;
    manager->install_item("Bogus", {}, [&](const std::string& e) { error.set_value(e); });
    EXPECT_EQ(error.get_future().get(), "Unknown item Bogus");

    xplane_running = true;
    std::promise<std::string> running;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    manager->install_item("SGES", {}, [&](const std::string& e) {
        worker = std::this_thread::get_id();
        running.set_value(e);
    });
    EXPECT_EQ(running.get_future().get(), "X-Plane is running. Please close it first.");
    EXPECT_NE(worker, caller);
}

}  // namespace
}  // namespace korvane
