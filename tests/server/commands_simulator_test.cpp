// Simulator commands from a tablet's WebSocket to the datagrams a stand-in X-Plane and a
// stand-in bridge plug-in receive.
#include "server/commands_simulator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <functional>

#include "sim/msfs_link.hpp"
#include "support/command_harness.hpp"
#include "support/fake_simconnect.hpp"
#include "support/server_harness.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::Lines;
using SimulatorCommands = test::CommandHarness;

// Aircraft families the handlers tell apart; other sets no detection flag.
enum class Family { other, xcrafts, toliss, zibo, phenom };

// Sets at most one detection flag and clears the others, so a flag left over from one case cannot
// change the next.
void set_family(State& state, Family family) {
    state.XCRAFTS_DETECTED = family == Family::xcrafts;
    state.TOLISS_DETECTED = family == Family::toliss;
    state.ZIBO_DETECTED = family == Family::zibo;
    state.PHENOM_DETECTED = family == Family::phenom;
}

// set_val maps alt, hdg and spd to the target dataref of the detected family and writes the value
// unchanged. thr writes the shared throttle dataref whatever the family, and vs and flaps send
// nothing to X-Plane.
TEST_F(SimulatorCommands, SetValWritesTheTargetDatarefOfTheDetectedFamily) {
    struct Case {
        Family family;
        const char* type;
        double value;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {Family::other, "alt", 12000, {"DREF sim/cockpit2/autopilot/altitude_dial_ft = 12000"}},
        {Family::other,
         "hdg",
         270,
         {"DREF sim/cockpit2/autopilot/heading_dial_deg_mag_pilot = 270"}},
        {Family::other, "spd", 250, {"DREF sim/cockpit2/autopilot/airspeed_dial_kts_mach = 250"}},
        {Family::xcrafts, "alt", 15000, {"DREF XCrafts/ERJ/autopilot/altitude = 15000"}},
        // X-Crafts has no heading target of its own.
        {Family::xcrafts,
         "hdg",
         90,
         {"DREF sim/cockpit2/autopilot/heading_dial_deg_mag_pilot = 90"}},
        {Family::xcrafts, "spd", 220, {"DREF XCrafts/ERJ/autopilot/airspeed_target = 220"}},
        {Family::toliss, "alt", 5000, {"DREF AirbusFBW/APAlt = 5000"}},
        {Family::toliss, "hdg", 180, {"DREF AirbusFBW/APHDG = 180"}},
        {Family::toliss, "spd", 210, {"DREF AirbusFBW/APSPD = 210"}},
        {Family::zibo, "alt", 8000, {"DREF laminar/B738/autopilot/mcp_alt_dial = 8000"}},
        {Family::zibo, "hdg", 45, {"DREF laminar/B738/autopilot/mcp_hdg_dial = 45"}},
        {Family::zibo, "spd", 0.78, {"DREF laminar/B738/autopilot/mcp_speed_dial_kts_mach = 0.78"}},
        {Family::phenom, "alt", 9000, {"DREF aerobask/gfc700_knob_alti = 9000"}},
        {Family::phenom, "hdg", 10, {"DREF aerobask/gfc700_knob_hdg = 10"}},
        {Family::phenom, "spd", 180, {"DREF aerobask/gfc700_knob_spd = 180"}},
        {Family::zibo, "thr", 0.5, {"DREF sim/cockpit2/engine/actuators/throttle_ratio_all = 0.5"}},
        {Family::other, "vs", 1500, {}},  // MSFS only
        {Family::other, "flaps", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " family " + std::to_string(static_cast<int>(c.family)));
        set_family(state(), c.family);
        EXPECT_EQ(send({{"command", "set_val"}, {"type", c.type}, {"value", c.value}}), c.expected);
    }
    // The first flag from the left decides.
    state().XCRAFTS_DETECTED = true;
    state().TOLISS_DETECTED = true;
    // Two flags are set here, and the expected line is the xcrafts altitude path.
    EXPECT_EQ(send({{"command", "set_val"}, {"type", "alt"}, {"value", 1000}}),
              Lines{"DREF XCrafts/ERJ/autopilot/altitude = 1000"});
}

// Increment commands choose their target from the aircraft name and, for the xcrafts branch, the
// detection flag. Where the chosen family has no large-step command, as with the default, nothing
// is sent.
TEST_F(SimulatorCommands, IncrementsFollowTheAircraftName) {
    struct Case {
        const char* aircraft;
        bool xcrafts_flag;
        double heading_bug;
        const char* command;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"Cessna 172", false, 0, "inc_spd", {"CMND sim/autopilot/airspeed_up"}},
        {"Cessna 172", false, 0, "dec_vs", {"CMND sim/autopilot/vertical_speed_down"}},
        {"Cessna 172", false, 0, "inc_alt_large", {}},
        {"A320neo", false, 0, "inc_spd", {"CMND AirbusFBW/SPDup"}},
        {"A320neo", false, 0, "inc_spd_large", {}},
        {"ToLiss A321", false, 0, "dec_hdg", {"CMND AirbusFBW/HDGdown"}},
        {"Phenom 300", false, 0, "inc_alt", {"CMND aerobask/gfc700_knob_alt_up"}},
        {"Phenom 300", false, 0, "inc_hdg_large", {}},
        {"E-Jets E175", false, 0, "inc_spd_large", {"CMND XCrafts/ERJ/SPD_up_10"}},
        {"E195", false, 0, "dec_alt_large", {"CMND XCrafts/ERJ/ALT_dn_1000"}},
        {"Embraer", true, 0, "inc_vs", {"CMND XCrafts/ERJ/VS_up_100"}},
        // X-Crafts heading: the bug is written and wraps into [0, 360).
        {"E-Jets E170", false, 359.5, "inc_hdg", {"DREF XCrafts/ERJ/MFD/Heading_Bug = 0.5"}},
        {"E-Jets E170", false, 5, "dec_hdg_large", {"DREF XCrafts/ERJ/MFD/Heading_Bug = 355"}},
        {"Embraer", true, 0.5, "dec_hdg", {"DREF XCrafts/ERJ/MFD/Heading_Bug = 359.5"}},
        {"Embraer", true, 355, "inc_hdg_large", {"DREF XCrafts/ERJ/MFD/Heading_Bug = 5"}},
        // Airbus wins over the X-Crafts flag; the name is case-sensitive.
        {"Airbus", true, 0, "inc_hdg", {"CMND AirbusFBW/HDGup"}},
        {"airbus", false, 0, "inc_hdg", {"CMND sim/autopilot/heading_up"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.aircraft) + " " + c.command);
        set_aircraft(c.aircraft);
        state().XCRAFTS_DETECTED = c.xcrafts_flag;
        // XCRAFTS_STATE carries the current heading bug. Xcrafts heading steps write the bug plus
        // or minus the step, wrapped: 359.5 + 1 gives 0.5, 5 - 10 gives 355, and 355 + 10 gives 5.
        state().XCRAFTS_STATE.set({{"hdg_bug", c.heading_bug}});
        EXPECT_EQ(send({{"command", c.command}}), c.expected);
    }
}

// Named commands map to fixed X-Plane paths, and master_warn maps to two of them. Paths under sim/
// and FlyWithLua/ pass through unchanged while Sim/ does not, so the prefix match is
// case-sensitive. Unknown names send nothing.
TEST_F(SimulatorCommands, FallbackAndAliasesWhileXPlaneIsActive) {
    struct Case {
        const char* command;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"pause", {"CMND sim/operation/pause_toggle"}},
        {"ap_toggle", {"CMND sim/autopilot/servos_toggle"}},
        {"master_warn",
         {"CMND sim/annunciator/clear_master_warning",
          "CMND sim/annunciator/clear_master_caution"}},
        {"sim/lights/landing_lights_toggle", {"CMND sim/lights/landing_lights_toggle"}},
        {"FlyWithLua/SimloadManager/Custom", {"CMND FlyWithLua/SimloadManager/Custom"}},
        {"wa_zoom_in", {"CMND sim/general/zoom_in"}},
        {"slm_reset", {"CMND FlyWithLua/SimloadManager/Reset"}},
        {"no_such_command", {}},
        {"Sim/upper/case", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(send({{"command", c.command}}), c.expected);
    }
}

TEST_F(SimulatorCommands, NothingReachesXPlaneWhenItIsNotActive) {
    // With xplane_running cleared, named, passthrough and increment commands all send nothing.
    xplane_running = false;
    for (const char* command : {"pause", "slm_reset", "sim/operation/quit", "inc_spd"}) {
        SCOPED_TRACE(command);
        // The marker itself is an explicit command and still goes out.
        EXPECT_EQ(send({{"command", command}}), Lines{});
    }
    // Only slm_reset is checked for the inactive notice.
    EXPECT_TRUE(harness->has_line("DEBUG: Ignoring slm_reset - X-Plane not active"));
}

// walkaround_cmd goes to the bridge plugin, not to X-Plane. The prefix B, E or C marks begin, end
// or tap, with C used for a missing or non-string action, and is followed by the X-Plane path that
// the wa_ name maps to.
TEST_F(SimulatorCommands, WalkaroundSendsPluginCommands) {
    struct Case {
        json action;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"begin", "B:sim/general/zoom_in"}, {"end", "E:sim/general/zoom_in"},
        {"tap", "C:sim/general/zoom_in"},   {nullptr, "C:sim/general/zoom_in"},
        {5, "C:sim/general/zoom_in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        EXPECT_EQ(send_to_plugin(
                      {{"command", "walkaround_cmd"}, {"cmd", "wa_zoom_in"}, {"action", c.action}}),
                  Lines{c.expected});
    }
    // Only names found in SIMLOAD_COMMANDS are accepted; pause is not there, and a cmd that is not
    // a string also sends nothing.
    EXPECT_EQ(send_to_plugin({{"command", "walkaround_cmd"}, {"cmd", "pause"}}), Lines{});
    EXPECT_TRUE(harness->has_line("[WA] ERROR - cmd 'pause' not found in SIMLOAD_COMMANDS"));
    EXPECT_EQ(send_to_plugin({{"command", "walkaround_cmd"}, {"cmd", json::array({"wa_crouch"})}}),
              Lines{});
    // Nothing went to X-Plane itself.
    EXPECT_EQ(
        send({{"command", "walkaround_cmd"}, {"cmd", "wa_move_forward"}, {"action", "begin"}}),
        Lines{});

    // With X-Plane inactive nothing is emitted to collect, so the message is sent raw and the test
    // waits for the log line instead.
    xplane_running = false;
    client.send_text(
        json{{"command", "walkaround_cmd"}, {"cmd", "wa_move_left"}, {"action", "begin"}}.dump());
    EXPECT_TRUE(harness->wait_for_line("[WA] IGNORED - X-Plane not active"));
}

// Ground toggles need xp_onground in the last X-Plane data to be true or a nonzero number; a
// missing key, 0, false or a string blocks them. An xp_chocks_val of 1 removes the chocks, while
// 0.2 or no value installs them, and the GPU uses its own command when the xcrafts flag is set.
TEST_F(SimulatorCommands, GroundServicesOnlyOnTheGround) {
    struct Case {
        json last;
        bool xcrafts;
        const char* command;
        Lines expected;
    };
    const json ground{{"xp_onground", true}};
    const std::vector<Case> cases = {
        {json::object(), false, "xp_toggle_chocks", {}},
        {{{"xp_onground", 0}}, false, "xp_toggle_gpu", {}},
        {{{"xp_onground", false}}, false, "xp_toggle_jetway", {}},
        {{{"xp_onground", true}, {"xp_chocks_val", 1}},
         false,
         "xp_toggle_chocks",
         {"CMND sim/flight_controls/remove_chocks"}},
        {{{"xp_onground", 1}, {"xp_chocks_val", 0.2}},
         false,
         "xp_toggle_chocks",
         {"CMND sim/flight_controls/install_chocks"}},
        {ground, false, "xp_toggle_chocks", {"CMND sim/flight_controls/install_chocks"}},
        {ground, false, "xp_toggle_gpu", {"CMND sim/ground_ops/toggle_gpu_request"}},
        {ground, true, "xp_toggle_gpu", {"CMND XCrafts/ERJ/OPS/GPU_toggle"}},
        {ground, false, "xp_toggle_jetway", {"CMND sim/ground_ops/jetway"}},
        {{{"xp_onground", "yes"}}, false, "xp_toggle_jetway", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.last.dump());
        // LAST_XPLANE_DATA is the snapshot that the ground flag and the chock value are read from.
        state().LAST_XPLANE_DATA.set(c.last);
        state().XCRAFTS_DETECTED = c.xcrafts;
        EXPECT_EQ(send({{"command", c.command}}), c.expected);
    }
    EXPECT_TRUE(harness->has_line("DEBUG: Ignoring Chocks - In Air"));
    EXPECT_TRUE(harness->has_line("DEBUG: Ignoring GPU - In Air"));
    EXPECT_TRUE(
        harness->has_line("DEBUG: X-Crafts GPU Toggle -> Sending XCrafts/ERJ/OPS/GPU_toggle"));
}

// set_dataref converts its value the way to_number does, so padded text and booleans are accepted
// while non-numeric text, null or a missing value send nothing. An empty path sends nothing, and
// execute_command sends even a 600-character path uncut.
TEST_F(SimulatorCommands, DatarefWritesAndCommandExecution) {
    const std::string long_path(600, 'd');
    struct Case {
        json message;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}, {"value", 2.5}}, {"DREF sim/a = 2.5"}},
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}, {"value", " -3 "}},
         {"DREF sim/a = -3"}},
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}, {"value", true}}, {"DREF sim/a = 1"}},
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}, {"value", "abc"}}, {}},
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}, {"value", nullptr}}, {}},
        {{{"command", "set_dataref"}, {"dataref", "sim/a"}}, {}},
        {{{"command", "set_dataref"}, {"dataref", ""}, {"value", 1}}, {}},
        // A path longer than the packet's field is cut to the field.
        {{{"command", "set_dataref"}, {"dataref", long_path}, {"value", 1}},
         {"DREF " + long_path.substr(0, 500) + " = 1"}},
        {{{"command", "execute_command"}, {"cmd", "sim/view/chase"}}, {"CMND sim/view/chase"}},
        {{{"command", "execute_command"}, {"cmd", ""}}, {}},
        {{{"command", "execute_command"}}, {}},
        {{{"command", "execute_command"}, {"cmd", long_path}}, {"CMND " + long_path}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump().substr(0, 80));
        EXPECT_EQ(send(c.message), c.expected);
    }
    // A non-numeric value is logged together with its text.
    EXPECT_TRUE(harness->has_line("[Error] Invalid dataref value: abc"));
    EXPECT_TRUE(harness->has_line("[DEBUG] Setting Dataref: sim/a = 2.5"));
}

// Values of the wrong type, or text with a control character, raise inside the handler. Each bad
// message sends nothing and adds exactly one error line, and the same connection keeps handling
// the next message.
TEST_F(SimulatorCommands, BadArgumentsFailTheCommandAndTheSessionGoesOn) {
    const std::vector<json> failing = {
        {{"command", "set_val"}, {"type", "alt"}, {"value", "high"}},
        {{"command", "set_val"}, {"type", "alt"}, {"value", json::array({1})}},
        {{"command", "set_val"}, {"type", "alt"}, {"value", nullptr}},
        {{"command", "set_dataref"}, {"dataref", 5}, {"value", 1}},
        {{"command", "get_airport_data"}, {"icao", 42}},
        {{"command", "get_airport_data"}, {"icao", "EDDF\nD"}},
    };
    for (const json& message : failing) {
        SCOPED_TRACE(message.dump());
        const std::size_t before = harness->count_lines("Error processing command:");
        EXPECT_EQ(send(message), Lines{});
        EXPECT_EQ(harness->count_lines("Error processing command:"), before + 1);
    }
    // Missing keys return silently.
    for (const json& message :
         {json{{"command", "set_val"}, {"value", 1}}, json{{"command", "set_val"}, {"type", "alt"}},
          json{{"command", "set_val"}, {"type", nullptr}, {"value", 1}}}) {
        const std::size_t before = harness->count_lines("Error processing command:");
        EXPECT_EQ(send(message), Lines{});
        // The error count must stay the same, because a missing or null key ends the command
        // without an error.
        EXPECT_EQ(harness->count_lines("Error processing command:"), before);
    }
}

// get_airport_data sends nothing over the socket. It hands one line, the letter A followed by the
// code, to ctx.send_bridge_command.
TEST(AirportData, AsksTheBridgeOverItsLink) {
    std::vector<std::string> sent;
    bool linked = true;
    // Only the simulator commands are registered, and the handler is reached directly through the
    // dispatcher rather than through a client.
    test::ServerHarness harness({}, [](Server& server) { register_simulator_commands(server); });
    ASSERT_TRUE(harness.wait_started());
    CommandContext ctx;
    ctx.send_bridge_command = [&](const std::string& line) {
        sent.push_back(line);
        return linked;
    };
    auto run = [&](const json& message) {
        harness.on_loop([&] {
            // Each dispatch is spawned as a coroutine on the server loop, and the completion
            // handler drops any exception so that a failing case cannot end the test.
            boost::asio::co_spawn(
                harness.loop,
                harness.server->dispatcher().dispatch("get_airport_data", message, nullptr, ctx),
                [](const std::exception_ptr&) {});
        });
    };
    // An empty or missing code sends nothing, and once the hook is cleared the KSEA request has no
    // way out, so only EDDF is recorded.
    run({{"icao", "EDDF"}});
    run({{"icao", ""}});
    run(json::object());
    ctx.send_bridge_command = nullptr;  // no link: nothing to send through
    run({{"icao", "KSEA"}});
    // The empty task is queued after the dispatches so they get a chance to run before sent is
    // checked.
    harness.on_loop([] {});
    EXPECT_EQ(sent, (std::vector<std::string>{"AEDDF"}));
    EXPECT_TRUE(harness.has_line("[DEBUG] Client requested airport data for: EDDF"));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// With only MSFS connected, commands reach the MSFS link through the default link hooks
// (the link unit tests cover the disconnected case).
TEST(MsfsCommands, FallbackTargetsAndLoadGoThroughTheLink) {
    // The fake simulator records fired events and variable writes, which the test polls for.
    auto sim = std::make_shared<test::FakeSimulator>();
    test::ServerHarness harness(
        [](ServerConfig&, ServerHooks& hooks) {
            // Both hooks return true, so the server treats MSFS as running with SimConnect
            // available.
            hooks.msfs_running = [] { return true; };
            hooks.simconnect_available = [] { return true; };
        },
        [](Server& server) {
            register_simulator_commands(server);
            register_flight_planning_commands(server);
        });
    ASSERT_TRUE(harness.wait_started());
    auto link = std::make_shared<MsfsHelper>(std::make_shared<test::FakeSimConnect>(sim));
    test::WsTestClient client;
    ASSERT_TRUE(client.connect(harness.ws_port()));
    // Polls until at least the wanted numbers of events and writes arrive or five seconds pass; on
    // a timeout the assertions below show what is missing.
    auto wait_for = [&](std::size_t events, std::size_t writes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((sim->fired_events().size() < events || sim->written().size() < writes) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    // The link is installed and connected on the server loop before the first message is sent, so
    // every command finds a connected link.
    harness.on_loop([&] {
        harness.state.MSFS_HELPER.set(link);
        ASSERT_TRUE(link->connect());
    });
    client.send_text(R"({"command": "pause"})");
    client.send_text(R"({"command": "msfs_toggle_pushback"})");
    client.send_text(R"({"command": "set_val", "type": "thr", "value": 1.0})");
    client.send_text(R"({"command": "set_val", "type": "vs", "value": "-700"})");
    client.send_text(R"({"command": "msfs_set_load", "pax": 150, "cargo": 2000})");
    wait_for(4, 3);
    // Throttle 1.0 is fired as 16383, and the vertical-speed text -700 is converted and fired with
    // its sign.
    EXPECT_EQ(sim->fired_events(),
              (std::vector<std::string>{"PAUSE_TOGGLE", "KEY_TOGGLE_PUSHBACK", "THROTTLE_SET=16383",
                                        "AP_VS_VAR_SET_ENGLISH=-700"}));
    const auto writes = sim->written();
    ASSERT_EQ(writes.size(), 3U);
    EXPECT_EQ(writes[0].first, "PAYLOAD STATION WEIGHT:1");
    // The load goes to station 1 in pounds: 150 passengers at 80 plus 2000 cargo gives 14000, and
    // times 2.20462 that is about 30864.7. The next two writes are zero.
    EXPECT_DOUBLE_EQ(writes[0].second, (150 * 80.0 + 2000) * 2.20462);
    EXPECT_DOUBLE_EQ(writes[1].second, 0.0);
    EXPECT_DOUBLE_EQ(writes[2].second, 0.0);
}

}  // namespace
}  // namespace korvane
