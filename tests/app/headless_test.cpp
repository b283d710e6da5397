// The program as a user starts it: `korvane-server --headless` with a private home folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "server/discovery.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::server_test_env;
using test::TempDir;
using test::write_text;

// Path of the server binary, supplied at build time.
const fs::path SERVER = KORVANE_SERVER_BINARY;

// A copy of /bin/sleep, named like the simulator's executable, runs from a folder shaped like an
// install. Process detection finds it, and the install folder and bridge plug-in folder are
// derived from where the executable lives.
TEST(Headless, ReportsRunningXPlaneAndItsFoldersThenStopsCleanly) {
    TempDir dir;
    const fs::path xplane = dir / "X-Plane 12";
    fs::create_directories(xplane / "Resources" / "plugins" / "KorvaneBridge");
    fs::copy_file("/bin/sleep", xplane / "X-Plane-x86_64");
    // Sleeps 60 seconds, which outlives every check below.
    ChildProcess sim(xplane / "X-Plane-x86_64", {"60"}, {}, dir.path());

    test::wait_for_instance_lock_free();
    ChildProcess server(SERVER, {"--headless"}, server_test_env(dir / "home"), dir.path());
    // The bridge folder line is the last of the lines checked, so once it appears the earlier ones
    // are already in the output.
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

// While the first instance holds the lock, a second start, with or without --headless, exits with
// status 0 and prints nothing.
TEST(Headless, SecondInstanceLeavesAtOnceWithoutAWord) {
    TempDir dir;
    test::wait_for_instance_lock_free();
    ChildProcess first(SERVER, {"--headless"}, server_test_env(dir / "home"), dir.path());
    // An [XPlane] line shows the first instance is up and holds the lock.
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

// Invalid settings JSON falls back to defaults, port 8080 included. Debug mode adds a log folder,
// and a password taken from the environment must not be printed.
TEST(Headless, BrokenSettingsAndDebugModeAreReportedAndSurvived) {
    TempDir dir;
    auto env = server_test_env(dir / "home");
    write_text(dir / "home/.config/KorvaneServer/settings.json", "{ this is not json");
    env["KORVANE_FTP_PASS"] = "super-secret-password";
    test::wait_for_instance_lock_free();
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

// A WSPort given as a JSON string is still taken as the port number.
TEST(Headless, PortSettingAndVersionFlag) {
    TempDir dir;
    auto env = server_test_env(dir / "home");
    write_text(dir / "home/.config/KorvaneServer/settings.json",
               R"({"WSPort": "9123", "DiscoveryAddress": "127.0.0.1"})");
    test::wait_for_instance_lock_free();
    ChildProcess server(SERVER, {"--headless"}, env, dir.path());
    EXPECT_TRUE(server.wait_for_line("WebSocket port 9123")) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    // --version prints only the version line and exits 0.
    ChildProcess version(SERVER, {"--version"}, env, dir.path());
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.output(), "Korvane Server 2026.02.28.40\n");
}

namespace asio = boost::asio;

// System-chosen free port, released when the probe closes at return.
std::uint16_t free_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Writes a settings file that pins the WebSocket port and the loopback discovery address into the
// private home, then returns the usual test environment.
std::map<std::string, std::string> env_with_port(const fs::path& home, std::uint16_t port) {
    auto env = server_test_env(home);
    write_text(home / ".config/KorvaneServer/settings.json",
               R"({"DiscoveryAddress": "127.0.0.1", "WSPort": )" + std::to_string(port) + "}");
    return env;
}

// A client first receives the server version and then a waiting status, and the server announces
// itself by UDP on loopback. Starting a process named like the simulator turns the status to
// connected, and stopping the server closes the client.
TEST(HeadlessServer, ServesClientsAndAnnouncesItselfOnLoopback) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    asio::io_context io;
    asio::ip::udp::socket discovery(io);
    discovery.open(asio::ip::udp::v4());
    boost::system::error_code bind_ec;
    // Binding fails when another process holds port 49002; bind_ec is then set and the discovery
    // check is skipped.
    discovery.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 49002), bind_ec);

    test::wait_for_instance_lock_free();
    ChildProcess server(SERVER, {"--headless"}, env_with_port(dir / "home", port), dir.path());
    ASSERT_TRUE(server.wait_for_line("WebSocket Server started on port " + std::to_string(port)))
        << server.output();

    test::WsTestClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(nlohmann::json::parse(client.next_message().value_or("null")),
              (nlohmann::json{{"type", "server_version"}, {"version", "2026.02.28.40"}}));
    EXPECT_EQ(nlohmann::json::parse(client.next_message().value_or("null")),
              (nlohmann::json{{"status", "waiting_for_sim"}}));

    if (!bind_ec) {
        // Servers of tests running alongside announce themselves on the same loopback port:
        // this server's announcement is the one naming its WebSocket port.
        const std::string expected = encode_discovery_datagram(local_host_name(), port);
        std::string received;
        // At most 20 datagrams are read; each receive blocks until one arrives.
        for (int i = 0; i < 20 && received != expected; ++i) {
            char buf[512];
            const std::size_t n = discovery.receive(asio::buffer(buf));
            received.assign(buf, n);
        }
        EXPECT_EQ(received, expected);
    }

    // A process named like the simulator turns the status to "connected".
    const fs::path xplane = dir / "X-Plane 12";
    fs::create_directories(xplane / "Resources");
    fs::copy_file("/bin/sleep", xplane / "X-Plane-x86_64");
    ChildProcess sim(xplane / "X-Plane-x86_64", {"60"}, {}, dir.path());
    bool connected = false;
    // Up to five messages, three seconds each, because other messages can come before the status
    // change.
    for (int i = 0; i < 5 && !connected; ++i) {
        const auto message = client.next_message(std::chrono::seconds(3));
        connected =
            message && nlohmann::json::parse(*message) == nlohmann::json{{"status", "connected"}};
    }
    EXPECT_TRUE(connected);

    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(client.wait_closed());
}

// This test holds the port on all addresses. The server must then exit non-zero, report the
// conflict, name the holding process (this test) and say which port it could not open.
TEST(HeadlessServer, TakenWebSocketPortEndsTheProgramWithAnError) {
    TempDir dir;
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    test::wait_for_instance_lock_free();
    ChildProcess server(SERVER, {"--headless"}, env_with_port(dir / "home", port), dir.path());
    const auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    const std::string out = server.output();
    EXPECT_NE(out.find("CRITICAL: Port Conflict Detected!"), std::string::npos) << out;
    EXPECT_NE(out.find("  - Port " + std::to_string(port) + " is already used by: korvane_app_te"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Cannot open the WebSocket port " + std::to_string(port)), std::string::npos)
        << out;
}

}  // namespace
}  // namespace korvane
