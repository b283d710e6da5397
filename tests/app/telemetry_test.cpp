// The server beside the simulated X-Plane, as a pilot would run them, seen from a tablet.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildProcess;
using test::TempDir;

// One simulated aircraft family per instance: the name passed to the simulator, the lateral and
// vertical mode texts its telemetry must carry, and the pfd_type its aircraft message must report.
struct FamilyCase {
    const char* family;
    const char* lat_mode_text;
    const char* vert_mode_text;
    const char* pfd_type;
};

class LiveTelemetry : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(LiveTelemetry, TabletSeesTheFamilysModesAndTheRelayedAircraft) {
    const FamilyCase& c = GetParam();
    TempDir dir;
    // Filled from an acceptor bound to port 0 inside the block below; leaving the block frees the
    // port before the server is told to listen on it.
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    auto env = test::server_test_env(dir / "home");
    test::write_text(
        dir / "home/.config/KorvaneServer/settings.json",
        R"({"DiscoveryAddress": "127.0.0.1", "WSPort": )" + std::to_string(port) + "}");

    // The simulator starts before the server, so it is already running when the server begins its
    // subscriptions.
    ChildProcess sim(KORVANE_XPLANE_SIM_BINARY, {"--aircraft", c.family, "--info-interval", "1"},
                     {}, dir.path());
    test::wait_for_instance_lock_free();
    ChildProcess server(KORVANE_SERVER_BINARY, {"--headless"}, env, dir.path());
    ASSERT_TRUE(server.wait_for_line("WebSocket Server started")) << server.output();
    // Every row of the table reaches the simulator, at its two rates.
    ASSERT_TRUE(sim.wait_for_line("RREF subscriptions: 111, 75 at 30 Hz, 36 at 60 Hz"))
        << sim.output();

    test::WsTestClient client;
    ASSERT_TRUE(client.connect(port));
    json telemetry;
    json aircraft;
    // Reads up to 400 messages, each within 3 s, and stops only when a full telemetry datagram and
    // an aircraft message are both kept and the lateral mode text matches; a telemetry message
    // with a different mode text is replaced by later ones.
    for (int i = 0; i < 400 && (telemetry.is_null() || aircraft.is_null() ||
                                telemetry.value("lat_mode_text", "") != c.lat_mode_text);
         ++i) {
        const auto text = client.next_message(std::chrono::seconds(3));
        ASSERT_TRUE(text.has_value());
        const json message = json::parse(*text);
        // Values at 60 Hz also come alone; wait for a datagram that carries both rates.
        if (message.value("sim_type", "") == "xplane" && message.contains("alt") &&
            message.contains("xp_onground")) {
            telemetry = message;
        } else if (message.contains("aircraft")) {
            aircraft = message;
        }
    }
    ASSERT_FALSE(telemetry.is_null());
    // Telemetry carries no type field, and its altitude must arrive as an integer and the ground
    // flag as a boolean.
    EXPECT_FALSE(telemetry.contains("type"));
    EXPECT_TRUE(telemetry["alt"].is_number_integer()) << telemetry.dump();
    EXPECT_TRUE(telemetry["xp_onground"].is_boolean()) << telemetry.dump();
    EXPECT_EQ(telemetry.value("lat_mode_text", ""), c.lat_mode_text) << telemetry.dump();
    EXPECT_EQ(telemetry.value("vert_mode_text", ""), c.vert_mode_text) << telemetry.dump();

    ASSERT_FALSE(aircraft.is_null());
    EXPECT_EQ(aircraft["aircraft"].value("pfd_type", ""), c.pfd_type) << aircraft.dump();
    EXPECT_TRUE(aircraft["aircraft"].contains("readable_name"));
    // The aircraft message carries the nested aircraft object but none of these flight values,
    // which belong to telemetry.
    for (const char* removed : {"spd", "alt", "hdg", "lat_mode_text"}) {
        EXPECT_FALSE(aircraft.contains(removed));
    }

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

// The name generator uses the family string, so each instance is reported under its own family
// name.
INSTANTIATE_TEST_SUITE_P(Families, LiveTelemetry,
                         ::testing::Values(FamilyCase{"toliss", "NAV", "SEL", "airbus"},
                                           FamilyCase{"xcrafts", "LNAV", "PTH", "embraer"}),
                         [](const auto& info) { return std::string(info.param.family); });

}  // namespace
}  // namespace korvane
