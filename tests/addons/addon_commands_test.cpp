/*
 * Drives the add-on commands end to end through a running server and a WebSocket client. The
 * fixture registers only the add-on commands and points the cached X-Plane path at a temporary
 * folder. It installs registry, prerequisites and Skunkcrafts managers built on a test deployment
 * that trusts the local publisher's CA, then connects the client. Tests write updater configs into
 * the fake X-Plane tree, serve the remote side through Publisher, send JSON commands and check the
 * skunk_status replies or log lines. A separate test checks that the plugin auto-update task
 * follows a toggled simulator-running hook.
 */
#include "addons/addon_commands.hpp"

#include <gtest/gtest.h>

#include "addons/addon_fixtures.hpp"
#include "addons/plugin_manager.hpp"
#include "addons/prerequisites.hpp"
#include "addons/skunkcrafts.hpp"
#include "server/network_side.hpp"
#include "sim/xplane_link.hpp"
#include "support/server_harness.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Publisher;
using test::read_text;
using test::write_text;

class AddonCommandsTest : public ::testing::Test {
  protected:
    AddonCommandsTest()
        : harness([](ServerConfig&, ServerHooks&) {},
                  [](Server& server) { register_addon_commands(server); }) {
        harness.state.CACHED_XPLANE_PATH.set(xplane);
        const auto deployment = test::test_deployment();
        auto registry =
            std::make_shared<PluginManager>(harness.dir / "installed_plugins.json", deployment);
        PrereqEnvironment env;
        // The lambda reads the member through this; xplane is already initialized, because members
        // are set up before the constructor body runs.
        env.xplane_folder = [this] { return xplane; };
        env.xplane_running = [] { return false; };
        env.temp_root = harness.dir / "tmp";
        AddonManagers managers;
        managers.registry = registry;
        managers.prereqs = std::make_shared<PrerequisitesManager>(registry, env);
        managers.skunk =
            std::make_shared<SkunkcraftsManager>(deployment, &harness.state.DEBUG_MODE);
        // The managers are installed before the client connects, so the first command a test sends
        // already finds them.
        install_addon_managers(harness.state, managers);
        EXPECT_TRUE(harness.wait_started());
        EXPECT_TRUE(client.connect(harness.ws_port()));
    }
    // The client is closed and the server stopped before the managers are released, so no command
    // handler can still be using them.
    ~AddonCommandsTest() override {
        client.close();
        harness.stop();
        release_addon_managers(harness.state);
    }

    // The next "skunk_status" message's list (other messages are passed over).
    json next_skunk_status() {
        // At most 200 messages are read; the loop ends early when next_message yields nothing, and
        // then a failure and a null value are returned.
        for (int i = 0; i < 200; ++i) {
            const auto text = client.next_message();
            if (!text) {
                break;
            }
            // With exceptions off, text that is not JSON parses to a discarded value that is not
            // an object, so it is skipped.
            const json message = json::parse(*text, nullptr, false);
            if (message.is_object() && message.value("type", "") == "skunk_status") {
                // Checks the raw text as well, so "type" must be the first key in the serialized
                // message.
                EXPECT_TRUE(text->starts_with(R"({"type":"skunk_status")")) << *text;
                return message["data"];
            }
        }
        ADD_FAILURE() << "no skunk_status message";
        return json();
    }

    void send(const json& command) { client.send_text(command.dump()); }

    test::ServerHarness harness;
    // Declared after harness, so harness.dir is set before these paths are built from it.
    fs::path xplane = harness.dir / "X-Plane 12";
    fs::path tool = xplane / "Resources" / "plugins" / "Tool";
    Publisher publisher;
    test::WsTestClient client;
};

TEST_F(AddonCommandsTest, RefreshUpdateAndChannelSwitchFromATablet) {
    // The local plugin is at 1.0 and the publisher offers 2.0, so it has an update; the scenery is
    // at version 3 on both sides, so it has none.
    write_text(tool / "skunkcrafts_updater.cfg",
               "module|" + publisher.url("/pub/") + "\nversion|1.0\nname|Tool Pro\n");
    write_text(tool / "skunkcrafts_updater_beta.cfg", "module|" + publisher.url("/pub/") + "\n");
    write_text(xplane / "Custom Scenery" / "KSEA" / "skunkcrafts_updater.cfg",
               "module|" + publisher.url("/ksea/") + "\nversion|3\n");
    publisher.put("/pub/skunkcrafts_updater.cfg",
                  "module|" + publisher.url("/pub/") + "\nversion|2.0\nname|Tool Pro\n");
    // The sizes list names one file, which the update then downloads from the publisher.
    publisher.put("/pub/skunkcrafts_updater_sizeslist.txt", "bin/tool.xpl|-1\n");
    publisher.put("/pub/bin/tool.xpl", "new binary");
    publisher.put("/ksea/skunkcrafts_updater.cfg", "version|3\n");

    send({{"command", "skunk_refresh"}});
    json list = next_skunk_status();
    // The plugin is listed first and the scenery second, as the assertions on list[0] and list[1]
    // assume.
    ASSERT_EQ(list.size(), 2U);
    const json& item = list[0];
    EXPECT_EQ(item["name"], "Tool Pro");
    EXPECT_EQ(item["category"], "Plugin");
    EXPECT_EQ(item["has_update"], true);
    EXPECT_EQ(item["remote_version"], "2.0");
    EXPECT_EQ(item["dl_url"], publisher.url("/pub/"));
    EXPECT_EQ(item["needs_repair"], false);
    EXPECT_EQ(list[1]["category"], "Scenery");
    EXPECT_EQ(list[1]["has_update"], false);
    EXPECT_EQ(list[1]["remote_version"], "3");
    const std::string id = item["id"];

    // The update writes the downloaded binary, after which local_version reads 2.0 and has_update
    // is cleared.
    send({{"command", "skunk_update"}, {"id", id}});
    list = next_skunk_status();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]["local_version"], "2.0");
    EXPECT_EQ(list[0]["has_update"], false);
    EXPECT_EQ(read_text(tool / "bin" / "tool.xpl"), "new binary");
    EXPECT_TRUE(harness.has_line("DEBUG SC: Update Success for Tool Pro"));

    // The beta config beside the stable one gives has_beta; the toggle with the flag set turns
    // is_beta on.
    send({{"command", "skunk_toggle_beta"}, {"id", id}, {"enable_beta", true}});
    list = next_skunk_status();
    EXPECT_EQ(list[0]["is_beta"], true);
    EXPECT_EQ(list[0]["has_beta"], true);
    send({{"command", "skunk_toggle_beta"}, {"id", id}});  // no flag: back to stable
    list = next_skunk_status();
    EXPECT_EQ(list[0]["is_beta"], false);
    // Switching back to stable is recorded by writing disabled|true into the beta config.
    EXPECT_NE(read_text(tool / "skunkcrafts_updater_beta.cfg").find("disabled|true"),
              std::string::npos);
}

TEST_F(AddonCommandsTest, UnknownIdsAndMissingFolders) {
    // An unknown id is only logged; no status message is awaited for it.
    send({{"command", "skunk_update"}, {"id", "skunk_nope_1"}});
    EXPECT_TRUE(harness.wait_for_line("DEBUG SC: Update requested for unknown ID skunk_nope_1"));
    // X-Plane's folder holds nothing: an empty list still goes out.
    send({{"command", "skunk_refresh"}});
    EXPECT_EQ(next_skunk_status(), json::array());
}

TEST_F(AddonCommandsTest, InstallPrereqsAndTheirStatus) {
    const fs::path plugins = xplane / "Resources" / "plugins";
    // The bridge folder and both FlyWithLua scripts already exist, so the install finds nothing to
    // install.
    fs::create_directories(plugins / "KorvaneBridge");
    write_text(plugins / "FlyWithLua" / "Scripts" / "SimloadManager.lua", "x");
    write_text(plugins / "FlyWithLua" / "Scripts" / "Simple_Ground_Equipment_and_Services.lua",
               "x");
    send({{"command", "install_prereqs"}});
    EXPECT_TRUE(harness.wait_for_line("Remote Install All Complete"));
    EXPECT_TRUE(harness.has_line("DEBUG: Client requested Install All Prerequisites"));
    EXPECT_TRUE(harness.has_line("[Prereqs] Nothing to install."));

    // The prerequisite status is read back through the X-Plane link context once the install has
    // finished.
    const auto status = xplane_link_context(*harness.server).prereq_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["SGES"]["installed"], true);
    EXPECT_EQ((*status)["KorvaneBridge"]["name"], "Korvane Bridge");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(PluginAutoUpdateTask, RunsOnlyWhenEnabledAndNoSimulatorRuns) {
    std::atomic<bool> xplane_running{true};
    test::ServerHarness harness(
        [&](ServerConfig&, ServerHooks& hooks) {
            // The hook reads an atomic, so the test can flip the simulator state while the task
            // runs.
            hooks.xplane_running = [&] { return xplane_running.load(); };
        },
        [](Server& server) {
            server.add_task("plugin auto-update", [&server] {
                return plugin_auto_update_task(
                    server,
                    AutoUpdateTiming{std::chrono::milliseconds(10), std::chrono::milliseconds(30)});
            });
        });
    // Auto-update is switched on, so only the simulator hook decides whether a run happens.
    harness.settings.set_reg_value("AutoUpdatePlugins", 1);
    const fs::path xplane = harness.dir / "XP";
    harness.state.CACHED_XPLANE_PATH.set(xplane);
    const auto deployment = test::test_deployment();
    auto registry = std::make_shared<PluginManager>(harness.dir / "p.json", deployment);
    PrereqEnvironment env;
    env.xplane_folder = [xplane] { return xplane; };
    env.temp_root = harness.dir / "tmp";
    install_addon_managers(
        harness.state,
        AddonManagers{registry, std::make_shared<PrerequisitesManager>(registry, env),
                      std::make_shared<SkunkcraftsManager>(deployment)});
    ASSERT_TRUE(harness.wait_started());
    // While the hook reports a running simulator, the check is skipped and no auto-update starts.
    EXPECT_TRUE(harness.wait_for_line("Hourly Update Check: Skipped (Simulator is active)"));
    EXPECT_FALSE(harness.has_line("Running plugin auto-update..."));
    xplane_running = false;
    EXPECT_TRUE(
        harness.wait_for_line("Hourly Update Check: Simulator idle, checking for updates..."));
    EXPECT_TRUE(harness.wait_for_line("Running plugin auto-update..."));
    // The server is stopped before the managers are released, as the fixture also does.
    harness.stop();
    release_addon_managers(harness.state);
}

}  // namespace
}  // namespace korvane
