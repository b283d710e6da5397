// The program as a user starts it: `korvane-server --headless` with a private home folder.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::server_test_env;
using test::TempDir;
using test::write_text;

const fs::path SERVER = KORVANE_SERVER_BINARY;

TEST(Headless, ReportsRunningXPlaneAndItsFoldersThenStopsCleanly) {
    TempDir dir;
    const fs::path xplane = dir / "X-Plane 12";
    fs::create_directories(xplane / "Resources" / "plugins" / "KorvaneBridge");
    fs::copy_file("/bin/sleep", xplane / "X-Plane-x86_64");
    ChildProcess sim(xplane / "X-Plane-x86_64", {"60"}, {}, dir.path());

    ChildProcess server(SERVER, {"--headless"}, server_test_env(dir / "home"), dir.path());
    ASSERT_TRUE(server.wait_for_line("[XPlane] Bridge plug-in folder:")) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("Korvane Server 2026.02.28.40 starting (headless)"), std::string::npos);
    EXPECT_NE(out.find("[XPlane] X-Plane is running"), std::string::npos) << out;
    EXPECT_NE(out.find("[XPlane] X-Plane folder: " + xplane.string() + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[XPlane] Bridge plug-in folder: " +
                       (xplane / "Resources/plugins/KorvaneBridge").string()),
              std::string::npos)
        << out;

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(Headless, SecondInstanceLeavesAtOnceWithoutAWord) {
    TempDir dir;
    ChildProcess first(SERVER, {"--headless"}, server_test_env(dir / "home"), dir.path());
    ASSERT_TRUE(first.wait_for_line("[XPlane]")) << first.output();

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
        ChildProcess second(SERVER, args, server_test_env(dir / "home"), dir.path());
        EXPECT_EQ(second.wait_exit(), 0);
        EXPECT_EQ(second.output(), "");
    }
    first.signal(SIGINT);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(Headless, BrokenSettingsAndDebugModeAreReportedAndSurvived) {
    TempDir dir;
    auto env = server_test_env(dir / "home");
    write_text(dir / "home/.config/KorvaneServer/settings.json", "{ this is not json");
    env["KORVANE_FTP_PASS"] = "super-secret-password";
    ChildProcess server(SERVER, {"--headless", "--debug"}, env, dir.path());
    ASSERT_TRUE(server.wait_for_line("[XPlane] X-Plane folder")) << server.output();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);

    const std::string out = server.output();
    EXPECT_NE(out.find("settings.json is not valid JSON; defaults are used"), std::string::npos)
        << out;
    EXPECT_NE(out.find("WebSocket port 8080; debug mode on"), std::string::npos) << out;
    EXPECT_EQ(out.find("super-secret-password"), std::string::npos);
    // Debug mode keeps a log file in the working folder.
    ASSERT_TRUE(fs::is_directory(dir / "logs"));
    EXPECT_FALSE(fs::is_empty(dir / "logs"));
}

TEST(Headless, PortSettingAndVersionFlag) {
    TempDir dir;
    auto env = server_test_env(dir / "home");
    write_text(dir / "home/.config/KorvaneServer/settings.json",
               R"({"WSPort": "9123", "DiscoveryAddress": "127.0.0.1"})");
    ChildProcess server(SERVER, {"--headless"}, env, dir.path());
    EXPECT_TRUE(server.wait_for_line("WebSocket port 9123")) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    ChildProcess version(SERVER, {"--version"}, env, dir.path());
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.output(), "Korvane Server 2026.02.28.40\n");
}

}  // namespace
}  // namespace korvane
