/*
 * Tests PluginManager, which parses the repository index, works out local and remote versions of
 * the known add-ons, and records installed versions in a JSON file. Local versions come from files
 * in a given X-Plane folder, otherwise from the record. Remote versions come from the index, a
 * release API, a config file or a plain version text, depending on which location is passed. Every
 * fixture registry uses the same JSON path, so a later instance reads what an earlier one wrote.
 */
#include "addons/plugin_manager.hpp"

#include <gtest/gtest.h>

#include "addons/addon_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::Publisher;
using test::TempDir;
using test::write_text;

// Fields are split on ';' and trimmed. Only a '#' in the first column marks a comment, so the
// indented one becomes a name. Three fields mean name, version and path, with type plugin. Four or
// more mean name, type, version and path, and extras are ignored. Lines with fewer fields are
// dropped. A trailing CR is stripped, and a repeated name keeps its last line, which leaves four
// entries.
TEST(PluginIndex, ParsesTheLineGrammar) {
    const RepoIndex index = parse_plugin_index(
        "# comment line\n"
        "\n"
        "FlyWithLua; 2.8.12; fwl/FlyWithLua_2.8.12.zip\n"
        "Korvane Bridge ; plugin ; 1.4.0 ; bridge/kb.zip ; ignored extra\n"
        "TwoFields; 1.0\n"
        "  # indented hash is not a comment; lua; 0.1; x.zip\n"
        "Dup; plugin; 1; a.zip\r\n"
        "Dup; lua; 2; b.zip\r\n");
    EXPECT_EQ(index.size(), 4U);
    EXPECT_EQ(index.at("FlyWithLua"), (RepoEntry{"plugin", "2.8.12", "fwl/FlyWithLua_2.8.12.zip"}));
    EXPECT_EQ(index.at("Korvane Bridge"), (RepoEntry{"plugin", "1.4.0", "bridge/kb.zip"}));
    EXPECT_EQ(index.at("# indented hash is not a comment"), (RepoEntry{"lua", "0.1", "x.zip"}));
    EXPECT_EQ(index.at("Dup"), (RepoEntry{"lua", "2", "b.zip"}));
    EXPECT_FALSE(index.contains("TwoFields"));
}

class PluginManagerTest : public ::testing::Test {
  protected:
    // A new registry over the same file each call, so later calls see what earlier ones saved.
    PluginManager make() {
        return PluginManager(
            dir / "app" / "installed_plugins.json",
            test::test_deployment({{"PLUGINS_REPO_RAW_URL", publisher.url("/repo")}}));
    }
    TempDir dir;
    Publisher publisher;
};

// A file on disk wins when a folder is given. The record is used only when that file is missing:
// an empty version.txt yields empty, not 0.9.
TEST_F(PluginManagerTest, LocalVersionsFromDiskThenRegistry) {
    const fs::path xp = dir / "X-Plane 12";
    const fs::path plugins = xp / "Resources" / "plugins";
    PluginManager registry = make();
    registry.set_installed_version("FlyWithLua", "2.7.0");
    registry.set_installed_version("KorvaneBridge", "0.9");
    registry.set_installed_version("SGES", "78.8");

    // Nothing on disk: the registry answers.
    EXPECT_EQ(registry.get_local_version("FlyWithLua", xp), "2.7.0");
    EXPECT_EQ(registry.get_local_version("KorvaneBridge", xp), "0.9");
    EXPECT_EQ(registry.get_local_version("SGES", xp), "78.8");
    EXPECT_EQ(registry.get_local_version("SimloadMgr", xp), "");

    write_text(plugins / "KorvaneBridge" / "version.txt", "  1.4.2 \n");
    EXPECT_EQ(registry.get_local_version("KorvaneBridge", xp), "1.4.2");
    EXPECT_EQ(registry.get_local_version("KorvaneBridge"), "0.9");  // no folder given
    write_text(plugins / "KorvaneBridge" / "version.txt", "");
    EXPECT_EQ(registry.get_local_version("KorvaneBridge", xp), "");

    // Only a dotted version on the last line counts, as with 2.8.12 or v2.8.13. A last line
    // without one, a bare 2, or an empty file all fall back to the recorded 2.7.0.
    const fs::path changelog = plugins / "FlyWithLua" / "Documentation" / "ChangeLog.txt";
    const std::pair<const char*, const char*> logs[] = {
        {"old stuff\nVersion 2.8.12 released\n", "2.8.12"},
        {"x\n\xff\xfe v2.8.13 build\n", "2.8.13"},
        {"Version 2.8.12 released\nno number here\n", "2.7.0"},
        {"Version 2 released", "2.7.0"},
        {"", "2.7.0"},
    };
    for (const auto& [text, expected] : logs) {
        write_text(changelog, text);
        EXPECT_EQ(registry.get_local_version("FlyWithLua", xp), expected) << text;
    }
}

// A file that is not JSON is read as empty and replaced once a version is set. The saved form
// nests each version under its name, and a new registry reads it back.
TEST_F(PluginManagerTest, RecordingSurvivesAReloadAndReplacesABrokenFile) {
    write_text(dir / "app" / "installed_plugins.json", "{ not json");
    {
        PluginManager registry = make();
        EXPECT_EQ(registry.recorded_version("SGES"), "");
        registry.set_installed_version("SGES", "78.8");
    }
    const auto saved =
        nlohmann::json::parse(test::read_text(dir / "app" / "installed_plugins.json"));
    EXPECT_EQ(saved, (nlohmann::json{{"SGES", {{"version", "78.8"}}}}));
    EXPECT_EQ(make().recorded_version("SGES"), "78.8");
}

// Index names map to keys, so Korvane Bridge answers for KorvaneBridge. With an API URL,
// FlyWithLua uses the tag with its leading v's dropped, so vv2.9.0 gives 2.9.0. SGES takes the
// first version field of its config, trimmed, giving 78.8 rather than 99. Simload accepts a
// v-prefixed or a plain number. The download URL joins the repo base with the entry's path.
TEST_F(PluginManagerTest, RemoteVersionsFromEachSource) {
    publisher.put("/repo/plugin.txt",
                  "Korvane Bridge; plugin; 1.5.0; bridge/kb.zip\nFlyWithLua; 2.8.12; fwl.zip\n");
    publisher.put("/sges.cfg", "name|SGES\nversion| 78.8 |x\nversion|99\n");
    publisher.put("/simload_v.txt", "  Simload Manager v1.4.2\n");
    publisher.put("/simload_plain.txt", "1.4\n");
    publisher.put("/fwl_api.json", R"({"tag_name": "vv2.9.0"})");
    PluginManager registry = make();

    EXPECT_EQ(registry.get_remote_version("KorvaneBridge"), "1.5.0");
    EXPECT_EQ(registry.get_remote_version("FlyWithLua"), "2.8.12");
    EXPECT_EQ(registry.get_remote_version("FlyWithLua", publisher.url("/fwl_api.json")), "2.9.0");
    EXPECT_EQ(registry.get_remote_version("SGES", "", publisher.url("/sges.cfg")), "78.8");
    EXPECT_EQ(registry.get_remote_version("SimloadMgr", "", "", publisher.url("/simload_v.txt")),
              "1.4.2");
    EXPECT_EQ(
        registry.get_remote_version("SimloadMgr", "", "", publisher.url("/simload_plain.txt")),
        "1.4");
    EXPECT_EQ(registry.get_remote_version("SGES"), "");  // no location given
    EXPECT_EQ(registry.get_remote_version("Other"), "");
    EXPECT_EQ(registry.get_download_url("KorvaneBridge"), publisher.url("/repo/bridge/kb.zip"));
    EXPECT_EQ(registry.get_download_url("SGES"), "");
    // Every request names the server.
    for (const auto& request : publisher.server().requests()) {
        EXPECT_EQ(request.header("User-Agent"), "KorvaneServer");
    }
}

// With nothing listening, every remote lookup returns empty and logs, and the recorded local
// version is still answered.
TEST_F(PluginManagerTest, NetworkDownGivesEmptyAndLogs) {
    LogCapture log;
    const std::string dead = "https://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    PluginManager registry(dir / "p.json", test::test_deployment({{"PLUGINS_REPO_RAW_URL", dead}}));
    registry.set_installed_version("SGES", "1.0");
    EXPECT_TRUE(registry.fetch_repo_versions().empty());
    EXPECT_EQ(registry.get_remote_version("KorvaneBridge"), "");
    EXPECT_EQ(registry.get_remote_version("SGES", "", dead + "/sges.cfg"), "");
    EXPECT_EQ(registry.get_download_url("FlyWithLua"), "");
    EXPECT_EQ(registry.get_local_version("SGES"), "1.0");
    EXPECT_TRUE(log.has("Failed to fetch repo versions: "));
    EXPECT_TRUE(log.has("Error checking remote version for SGES: "));
}

}  // namespace
}  // namespace korvane
