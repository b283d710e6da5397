/*
 * Tests how XPlaneLocator finds the simulator folder from a configured setting, a running process,
 * copies installed under HOME for each platform, and Windows registry and Steam entries. The
 * process list, environment, OS and registry are fake sources, so results do not depend on the
 * machine. The fixture builds a new locator on each call from the same State and settings, so a
 * path cached in State carries over between locators within a test. The last two tests check
 * detection against real processes, one of them a forked copy of /bin/sleep named like the X-Plane
 * executable.
 */
#include "sim/xplane_utils.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/settings.hpp"
#include "core/state.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// A registry with values we choose, to run the Windows lookups here.
class FakeRegistry final : public platform::RegistryReader {
  public:
    std::vector<std::string> locations;  // value names of the X-Plane locations key
    // Keyed by the last space-separated word of the registry key together with the view; a pair
    // with no entry makes read_string answer nullopt.
    std::map<std::pair<std::string, platform::RegistryView>, std::string> install_locations;
    // Mutable because read_string is const; each query is recorded as "<last word>/native:<value>"
    // or "<last word>/32:<value>" so a test can check the order of lookups.
    mutable std::vector<std::string> asked;

    std::vector<std::string> value_names(platform::RegistryHive,
                                         const std::string&) const override {
        return locations;
    }
    std::optional<std::string> read_string(platform::RegistryHive, const std::string& key,
                                           const std::string& value,
                                           platform::RegistryView view) const override {
        // When the key has no space, rfind gives npos and npos + 1 wraps to 0, so the whole key is
        // used.
        asked.push_back(key.substr(key.rfind(' ') + 1) +
                        (view == platform::RegistryView::Native ? "/native" : "/32") + ":" + value);
        const auto it = install_locations.find({key.substr(key.rfind(' ') + 1), view});
        return it == install_locations.end() ? std::nullopt : std::optional(it->second);
    }
};

class XPlaneLocation : public ::testing::Test {
  protected:
    TempDir dir;
    State state{"id"};
    JsonSettingsStore settings{dir / "settings.json"};
    std::vector<platform::ProcessEntry> processes;
    // Counts calls to the process source, so a test can prove that a cached answer skipped the
    // process scan.
    int scans = 0;
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    platform::Os os = platform::Os::Linux;
    fs::path home = dir / "home";

    // The process lambda captures this, so later changes to processes are seen by an existing
    // locator. The env lambda copies home when the locator is built, so home must be set before
    // calling locator(). Only HOME is answered; every other variable reads as unset.
    XPlaneLocator locator() {
        XPlaneLocator::Sources sources;
        sources.processes = [this] {
            ++scans;
            return processes;
        };
        sources.env = [home = home.string()](const char* name) -> std::optional<std::string> {
            return std::string(name) == "HOME" ? std::optional(home) : std::nullopt;
        };
        sources.os = os;
        sources.registry = registry;
        return XPlaneLocator(state, settings, sources);
    }

    // The marker may contain slashes, such as "Resources/.keep" or "X-Plane.app/.keep", and is
    // written as an empty file under the folder.
    fs::path make_xplane(const fs::path& folder, const char* marker) {
        fs::create_directories(folder);
        write_text(folder / marker, "");
        return folder;
    }
};

// A configured folder without a marker is passed over in favour of the running process. Each of
// the three markers then makes the configured folder win.
TEST_F(XPlaneLocation, ConfiguredFolderOnlyCountsWithAnXPlaneMarker) {
    const fs::path running = make_xplane(dir / "running", "Resources/.keep");
    processes = {{1, "X-Plane-x86_64", running / "X-Plane-x86_64"}};

    settings.set_reg_value("XPlanePath", (dir / "empty-folder").string());
    fs::create_directories(dir / "empty-folder");
    EXPECT_EQ(locator().resolve_xplane_path(), running);

    // The resolved path is cached in State, so the cache is cleared before each new expectation.
    state.CACHED_XPLANE_PATH.set({});
    for (const char* marker : {"Resources/.keep", "X-Plane.exe", "X-Plane.app/.keep"}) {
        // The folder is named after its marker so each pass gets a distinct folder.
        const fs::path folder = dir / "chosen" / marker;
        make_xplane(folder, marker);
        settings.set_reg_value("XPlanePath", folder.string());
        state.CACHED_XPLANE_PATH.set({});
        EXPECT_EQ(locator().resolve_xplane_path(), folder) << marker;
    }
}

// The same locator keeps answering the first folder after the setting changes, because the first
// answer is held in State.
TEST_F(XPlaneLocation, ResolvedFolderStaysForTheProcessLifetime) {
    const fs::path first = make_xplane(dir / "first", "Resources/.keep");
    const fs::path second = make_xplane(dir / "second", "Resources/.keep");
    settings.set_reg_value("XPlanePath", first.string());
    auto loc = locator();
    EXPECT_EQ(loc.resolve_xplane_path(), first);
    settings.set_reg_value("XPlanePath", second.string());
    EXPECT_EQ(loc.resolve_xplane_path(), first);
}

// An empty result is not cached: two calls give two scans. Once HOME/X-Plane 12 holds the Linux
// executable, the next call finds it and caches it.
TEST_F(XPlaneLocation, NothingFoundIsNotCachedSoEveryCallSearchesAgain) {
    auto loc = locator();
    EXPECT_EQ(loc.resolve_xplane_path(), fs::path());
    EXPECT_EQ(loc.resolve_xplane_path(), fs::path());
    EXPECT_EQ(scans, 2);

    const fs::path installed = make_xplane(dir / "home/X-Plane 12", "X-Plane-x86_64");
    EXPECT_EQ(loc.resolve_xplane_path(), installed);
    EXPECT_EQ(state.CACHED_XPLANE_PATH.copy(), installed);
}

// Pid 1 is rejected by name, pid 2 for having no path, and pid 3 because its folder has no marker.
// Pid 4 differs only in letter case and is accepted.
TEST_F(XPlaneLocation, RunningProcessNeedsANameMatchAKnownPathAndAMarker) {
    const fs::path bare = dir / "bare";
    fs::create_directories(bare);
    const fs::path good = make_xplane(dir / "good", "Resources/.keep");
    const fs::path xcrafts = make_xplane(dir / "xcrafts", "Log_X-Crafts_fplan.txt");
    processes = {{1, "bash", good / "bash"},
                 {2, "X-Plane-x86_64", {}},                       // path unknown
                 {3, "X-Plane-x86_64", bare / "X-Plane-x86_64"},  // no marker
                 {4, "X-PLANE-x86_64", good / "X-Plane-x86_64"}};
    EXPECT_EQ(locator().get_xplane_path(), good);
    // The folder found from the process is also stored as the X-Crafts path, even though it holds
    // no X-Crafts log.
    EXPECT_EQ(state.CACHED_XCRAFTS_PATH.copy(), good);

    // The cached folder is answered again only while it holds the X-Crafts log.
    processes = {{5, "x-plane", xcrafts / "x-plane"}};
    EXPECT_EQ(locator().get_xplane_path(), xcrafts);
    const int before = scans;
    EXPECT_EQ(locator().get_xplane_path(), xcrafts);
    // The scan count is unchanged because the cached folder still holds the X-Crafts log.
    EXPECT_EQ(scans, before);
}

// A bundle executable climbs out of X-Plane.app/Contents/MacOS to the folder holding the app; a
// plain executable gives its parent folder.
TEST_F(XPlaneLocation, MacBundleExecutableResolvesToTheFolderHoldingTheApp) {
    EXPECT_EQ(
        xplane_folder_of_executable("/Applications/X-Plane 12/X-Plane.app/Contents/MacOS/X-Plane"),
        fs::path("/Applications/X-Plane 12"));
    EXPECT_EQ(xplane_folder_of_executable("/games/X-Plane 12/X-Plane-x86_64"),
              fs::path("/games/X-Plane 12"));
}

// Each case gets a fresh HOME. In order: nothing present gives none; X-Plane 12 wins over 11, and
// X-Plane.exe counts as a marker on Linux; the ~/.steam path wins over the ~/.local/share/Steam
// one; Resources alone is not enough for an installed copy; on macOS the Desktop copy wins; a
// Linux executable does not count on macOS.
TEST_F(XPlaneLocation, InstalledCopiesAreSearchedInOrderPerPlatform) {
    struct Case {
        platform::Os os;
        std::vector<const char*> present;  // relative to HOME; marker file last component
        const char* expected;              // folder relative to HOME, "" for none
    };
    const std::vector<Case> cases = {
        {platform::Os::Linux, {}, ""},
        {platform::Os::Linux,
         {"X-Plane 11/X-Plane-x86_64", "X-Plane 12/X-Plane.exe"},
         "X-Plane 12"},
        {platform::Os::Linux,
         {".local/share/Steam/steamapps/common/X-Plane 12/X-Plane-x86_64",
          ".steam/steam/steamapps/common/X-Plane 11/X-Plane-x86_64"},
         ".steam/steam/steamapps/common/X-Plane 11"},
        {platform::Os::Linux, {"X-Plane 12/Resources/.keep"}, ""},
        {platform::Os::MacOS,
         {"X-Plane 12/X-Plane.app/.keep", "Desktop/X-Plane 11/X-Plane.app/.keep"},
         "Desktop/X-Plane 11"},
        {platform::Os::MacOS, {"X-Plane 12/X-Plane-x86_64"}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // home is changed before locator() because the env lambda copies it.
        home = dir / ("home" + std::to_string(n++));
        os = c.os;
        for (const char* rel : c.present) {
            write_text(home / rel, "");
        }
        const fs::path expected = *c.expected ? home / c.expected : fs::path();
        EXPECT_EQ(locator().find_xplane_via_registry(), expected) << c.expected;
    }
}

// "not-a-folder" from the locations key is rejected. The native view for 2014780 is empty, so the
// 32-bit view is tried and gives steam12. 269950 is never queried because a folder was already
// found.
TEST_F(XPlaneLocation, WindowsRegistryLocationsThenSteamInOrder) {
    os = platform::Os::Windows;
    const fs::path steam11 = make_xplane(dir / "steam11", "X-Plane.exe");
    const fs::path steam12 = make_xplane(dir / "steam12", "X-Plane.exe");
    registry->locations = {"not-a-folder"};
    registry->install_locations[{"269950", platform::RegistryView::Native}] = steam11.string();
    registry->install_locations[{"2014780", platform::RegistryView::Wow32}] = steam12.string();
    registry->install_locations[{"2014780", platform::RegistryView::Native}] = "";
    EXPECT_EQ(locator().find_xplane_via_registry(), steam12);
    EXPECT_EQ(registry->asked, (std::vector<std::string>{"2014780/native:InstallLocation",
                                                         "2014780/32:InstallLocation"}));
}

// Only Resources/plugins/KorvaneBridge counts; a plugins folder holding some other plugin is not
// enough.
TEST_F(XPlaneLocation, BridgeFolderNeedsPluginsAndKorvaneBridge) {
    const fs::path xp = make_xplane(dir / "xp", "Resources/.keep");
    settings.set_reg_value("XPlanePath", xp.string());
    EXPECT_EQ(locator().get_xte_plugin_dir(), fs::path());
    fs::create_directories(xp / "Resources/plugins/Other");
    EXPECT_EQ(locator().get_xte_plugin_dir(), fs::path());
    fs::create_directories(xp / "Resources/plugins/KorvaneBridge");
    EXPECT_EQ(locator().get_xte_plugin_dir(), xp / "Resources/plugins/KorvaneBridge");
}

TEST(SimulatorDetection, MsfsIsNeverRunningHere) {
    EXPECT_FALSE(is_msfs_running());
}

// A copy of /bin/sleep named like the simulator's executable, in a folder with "Resources".
TEST(SimulatorDetection, FindsARealProcessNamedLikeXPlane) {
    TempDir dir;
    const fs::path exe = dir / "X-Plane 12" / "X-Plane-x86_64";
    fs::create_directories(dir / "X-Plane 12" / "Resources");
    fs::copy_file("/bin/sleep", exe);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // argv[0] is the X-Plane name, and sleeping 30 seconds keeps the child alive until it is
        // killed below.
        execl(exe.c_str(), "X-Plane-x86_64", "30", static_cast<char*>(nullptr));
        // _exit leaves the copied parent's atexit and test handlers unrun if exec fails.
        _exit(127);
    }
    // Give the child a moment to exec so /proc shows the new name.
    bool running = false;
    // Up to 100 tries at 20 ms each, about two seconds.
    for (int i = 0; i < 100 && !running; ++i) {
        running = is_xplane_running();
        if (!running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(running);

    State state("id");
    JsonSettingsStore settings(dir / "settings.json");
    // Only our child counts: other tests may run simulator stand-ins at the same time.
    XPlaneLocator::Sources sources;
    sources.processes = [pid] {
        auto all = platform::list_processes(true);
        std::erase_if(all, [pid](const platform::ProcessEntry& p) { return p.pid != pid; });
        return all;
    };
    XPlaneLocator locator(state, settings, sources);
    // The expected folder is the one holding the executable.
    EXPECT_EQ(locator.get_xplane_path(), dir / "X-Plane 12");

    kill(pid, SIGKILL);
    // Reaping the child keeps a zombie from staying in the process list.
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace korvane
