/*
 * Checks the server's network side: the exact discovery datagram text, periodic UDP announcements,
 * WebFMC detection tied to X-Plane running, how a port held by another program is reported at
 * start, and why the layout database stays closed. Each test builds a ServerHarness from a config
 * callback that sets ports, intervals and hooks, plus an optional callback that receives the
 * Server before it starts. It then waits for start and inspects log lines and shared state. Tests
 * that need a known port first bind a local socket to port 0 and read the port the OS chose, so
 * the server either sends to that port or collides with it.
 */
#include "server/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/network_checks.hpp"
#include "server/network_side.hpp"
#include "support/server_harness.hpp"

namespace korvane {
namespace {

using test::ServerHarness;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DiscoveryDatagram, IsExactlyTheTextClientsParse) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* expected;
    };
    for (const Case& c : {
             Case{"FLIGHT-PC", 8080,
                  R"({"type": "xplane_bridge", "name": "FLIGHT-PC", "port": 8080})"},
             Case{"sim", 9001, R"({"type": "xplane_bridge", "name": "sim", "port": 9001})"},
             Case{"Jörg's \"PC\"", 8080,
                  R"({"type": "xplane_bridge", "name": "J\u00f6rg's \"PC\"", "port": 8080})"},
         }) {
        EXPECT_EQ(encode_discovery_datagram(c.host, c.port), c.expected);
    }
    // 60 is the byte length of the first expected string, so any trailing newline or extra
    // whitespace would fail here as well.
    EXPECT_EQ(encode_discovery_datagram("FLIGHT-PC", 8080).size(), 60U);
}

TEST(Discovery, DatagramArrivesAtTheConfiguredAddressEveryInterval) {
    asio::io_context io;
    asio::ip::udp::socket listener(io,
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    ServerHarness harness(
        [&](ServerConfig& config, ServerHooks&) {
            config.discovery_port = port;
            // The datagram carries the configured WebSocket port, which is why the expected text
            // below is encoded with port 0.
            config.ws_port = 0;
            // A 100 ms interval keeps three announcements within a fraction of a second.
            config.discovery_interval = 100ms;
        },
        [](Server& server) { register_periodic_tasks(server); });
    ASSERT_TRUE(harness.wait_started());

    const std::string expected = encode_discovery_datagram(local_host_name(), 0);
    for (int i = 0; i < 3; ++i) {
        char buf[512];
        asio::ip::udp::endpoint from;
        // receive_from has no time-out, so a missing announcement hangs the test instead of
        // failing it.
        const std::size_t n = listener.receive_from(asio::buffer(buf), from);
        EXPECT_EQ(std::string(buf, n), expected);
        EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    }
    // Three datagrams arrive but the start message appears once, so it is logged at start-up and
    // not on every interval.
    EXPECT_EQ(harness.count_lines("Discovery broadcast active (port " + std::to_string(port) + ")"),
              1U);
}

TEST(WebFmc, DetectedWhileXPlaneRunsLoggedOncePerAppearance) {
    // The xplane_running hook reads this flag from server threads while the test thread flips it,
    // so it is atomic.
    std::atomic<bool> xplane{true};
    asio::io_context io;
    // The acceptor is held by pointer so it can be destroyed mid-test, after which the port
    // refuses connections.
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor->local_endpoint().port();
    ServerHarness harness(
        [&](ServerConfig& config, ServerHooks& hooks) {
            config.webfmc_port = port;
            config.webfmc_interval = 50ms;
            hooks.xplane_running = [&] { return xplane.load(); };
        },
        [](Server& server) { register_periodic_tasks(server); });
    ASSERT_TRUE(harness.wait_started());
    const std::string detected = "WebFMC Detected on 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(harness.wait_for_line(detected));
    EXPECT_TRUE(harness.state.WEBFMC_DETECTED);
    EXPECT_EQ(harness.state.WEBFMC_IP.copy(), "127.0.0.1");
    EXPECT_EQ(harness.server->status_message().value("webfmc_ip", ""), "127.0.0.1");
    // At 50 ms per pass this covers about six passes, which checks that an unchanged detection is
    // not logged again.
    std::this_thread::sleep_for(300ms);  // several passes
    EXPECT_EQ(harness.count_lines(detected), 1U);

    xplane = false;  // the simulator quits: the flag goes at the next pass
    // The poll has no deadline, so a flag that never clears hangs the test.
    while (harness.state.WEBFMC_DETECTED) {
        std::this_thread::sleep_for(10ms);
    }
    // Once detection clears, the status message drops the webfmc_ip field.
    EXPECT_FALSE(harness.server->status_message().contains("webfmc_ip"));
    xplane = true;
    // When X-Plane comes back, detection is logged a second time: one line for each appearance.
    while (harness.count_lines(detected) < 2) {
        std::this_thread::sleep_for(10ms);
    }

    acceptor.reset();  // WebFMC goes away
    while (harness.state.WEBFMC_DETECTED) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(harness.state.WEBFMC_IP.copy(), "127.0.0.1");  // kept, just not sent
}

TEST(StartSequence, PortHeldByAnotherProgramIsReportedAndStopsTheNetworkSide) {
    asio::io_context io;
    // The holder keeps the port listening, so the server's WebSocket listen on the same port must
    // fail.
    asio::ip::tcp::acceptor holder(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    ServerHarness harness([&](ServerConfig& config, ServerHooks&) { config.ws_port = port; });
    // The harness keeps main_result at -1 until the server's main routine returns. A result of 0
    // means the conflict ends the network side without an error code.
    EXPECT_FALSE(harness.wait_started(5s));
    while (harness.main_result == -1) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(harness.main_result, 0);
    // A line of 56 '!' characters opens and closes the conflict block.
    const std::string bang(56, '!');
    const auto lines = harness.lines();
    const std::vector<std::string> block = {
        bang, "CRITICAL: Port Conflict Detected!",
        "- Port " + std::to_string(port) + " is already used by: korvane_tests",
        "The server may not function correctly until these ports are freed.", bang};
    // The search starts at the first banner line and compares the five lines from there, so other
    // output may come before or after the block.
    const auto start = std::find(lines.begin(), lines.end(), bang);
    ASSERT_NE(start, lines.end());
    // Checks that five lines exist from the banner onward before start + 5 is used to build a
    // vector.
    ASSERT_GE(static_cast<std::size_t>(lines.end() - start), block.size());
    EXPECT_EQ(std::vector<std::string>(start, start + 5), block);
    // PORT_CONFLICTS maps each port to the name of the process holding it. Here that process is
    // the test binary itself.
    EXPECT_EQ(harness.state.PORT_CONFLICTS.copy().at(port), "korvane_tests");
    EXPECT_TRUE(
        harness.has_line("[Server] Cannot open the WebSocket port " + std::to_string(port)));
    EXPECT_FALSE(harness.has_line("WebSocket Server started"));
}

TEST(StartSequence, DatabaseStepSaysWhyTheLayoutStoreStaysClosed) {
    {
        // A default harness has no cached X-Plane path, so the plugin directory cannot be
        // determined.
        ServerHarness harness;
        ASSERT_TRUE(harness.wait_started());
        EXPECT_TRUE(
            harness.has_line("[Server] Could not determine plugin directory for Database."));
    }
    test::TempDir xplane;
    // Builds the plugin tree but not the database file, which steers start-up to the "not found"
    // branch.
    std::filesystem::create_directories(xplane / "Resources/plugins/KorvaneBridge/Aircraft");
    std::filesystem::path opened;
    ServerHarness with_bridge(
        [&](ServerConfig&, ServerHooks& hooks) {
            hooks.open_layout_database = [&](const std::filesystem::path& p) { opened = p; };
        },
        [&](Server& server) { server.state().CACHED_XPLANE_PATH.set(xplane.path()); });
    ASSERT_TRUE(with_bridge.wait_started());
    const auto db = xplane / "Resources/plugins/KorvaneBridge/Aircraft/aircraft_layouts.db";
    EXPECT_TRUE(with_bridge.has_line("[Server] Database not found at " + db.string() +
                                     ". Skipping DB Init (waiting for plugin install)."));
    // When the file is missing, the open hook is never called.
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace korvane
