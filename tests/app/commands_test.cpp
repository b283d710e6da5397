// A tablet drives the simulated X-Plane through the real server; the server reports its start
// to a local usage-events endpoint.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_paths.hpp"
#include "core/file_util.hpp"
#include "support/child_process.hpp"
#include "support/local_https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::ChildProcess;
using test::TempDir;

// Passed to the server as its API secret; the test ends by checking that the value never shows up
// in the server's output.
constexpr const char* SECRET = "AppTestSecret000000000";

// Binding port 0 lets the system pick a free port. The probe closes when it goes out of scope,
// which leaves the port for the server to bind.
std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

TEST(TabletCommands, ReachTheSimulatedXPlaneAndItsPlugin) {
    TempDir dir;
    const std::uint16_t port = free_port();
    test::TestPki pki;
    // Acts as the usage-events endpoint, answering 204 with no body to every request. It serves
    // TLS with a certificate from the test PKI, whose CA bundle the server is told to trust.
    test::LocalHttpsServer web(
        [](const test::LocalHttpRequest&) { return test::LocalHttpResponse::text("", 204); },
        pki.server());
    auto env = test::server_test_env(dir / "home");
    test::write_text(
        dir / "home/.config/KorvaneServer/settings.json",
        R"({"DiscoveryAddress": "127.0.0.1", "WSPort": )" + std::to_string(port) + "}");
    env["KORVANE_ANALYTICS_HOST"] = "127.0.0.1:" + std::to_string(web.port());
    env["KORVANE_MEASUREMENT_ID"] = "G-TEST000001";
    env["KORVANE_API_SECRET"] = SECRET;
    env["KORVANE_CA_BUNDLE"] = pki.ca_bundle().string();

    ChildProcess sim(KORVANE_XPLANE_SIM_BINARY, {"--aircraft", "generic"}, {}, dir.path());
    // Waits until no other server instance holds the single-instance lock, since a second instance
    // would leave at once.
    test::wait_for_instance_lock_free();
    ChildProcess server(KORVANE_SERVER_BINARY, {"--headless"}, env, dir.path());
    ASSERT_TRUE(server.wait_for_line("WebSocket Server started")) << server.output();

    test::WsTestClient client;
    ASSERT_TRUE(client.connect(port));
    // Commands go to X-Plane once the server has heard from it; its telemetry reaching the
    // tablet shows that (on a busy machine the first packets can come after the connection).
    bool heard = false;
    // At most 100 messages are read; only one carrying sim_type xplane proves that the server has
    // heard from the simulator.
    for (int i = 0; i < 100 && !heard; ++i) {
        const auto text = client.next_message();
        heard = text && json::parse(*text).value("sim_type", "") == "xplane";
    }
    ASSERT_TRUE(heard) << server.output();
    // Each tablet message is paired with the line the simulated sim prints when it receives the
    // resulting command, dataref write or plug-in message.
    const std::vector<std::pair<json, std::string>> steps = {
        {{{"command", "pause"}}, "CMND sim/operation/pause_toggle"},
        {{{"command", "master_warn"}}, "CMND sim/annunciator/clear_master_caution"},
        {{{"command", "set_val"}, {"type", "alt"}, {"value", 12000}},
         "DREF sim/cockpit2/autopilot/altitude_dial_ft = 12000"},
        {{{"command", "wa_zoom_in"}}, "CMND sim/general/zoom_in"},
        {{{"command", "walkaround_cmd"}, {"cmd", "wa_zoom_in"}, {"action", "begin"}},
         "PLUGIN B:sim/general/zoom_in"},
        {{{"command", "slm_set_vals"}, {"pax", 100}, {"cargo", 1500.5}, {"fuel", 4000}},
         "CMND FlyWithLua/SimloadManager/ImportSimbrief"},
    };
    // Steps run in order, each waiting for its own line before the next message is sent.
    for (const auto& [message, expected] : steps) {
        client.send_text(message.dump());
        EXPECT_TRUE(sim.wait_for_line(expected)) << message.dump() << "\n" << sim.output();
    }
    // The load command also sets the cargo total dataref from the message's cargo value.
    EXPECT_TRUE(sim.wait_for_line("DREF FlyWithLua/SimLoadManager/cargo_total = 1500.5"));

    // The start event went to the configured endpoint with the installation id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The start event arrives asynchronously, so the requests are polled for up to ten seconds.
    while (web.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(web.requests().size(), 1U) << server.output();
    const json body = json::parse(web.requests()[0].body);
    // The id the server stored in the private home must equal the client_id sent with the event.
    const auto id = read_file(dir / "home/.config/Korvane/analytics_client_id.txt");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(body["client_id"], *id);
    EXPECT_EQ(body["events"][0]["name"], "app_open");
    EXPECT_EQ(body["events"][0]["params"],
              (json{{"component", "server"}, {"engagement_time_msec", 100}}));

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.output().find(SECRET), std::string::npos);
}

}  // namespace
}  // namespace korvane
