/*
 * Drives MsfsHelper and the msfs_broadcaster task against FakeSimulator through FakeSimConnect. A
 * test sets simulation variables by name, connects, and then reads the ordered_json that get_data
 * builds, or checks the events and writes the fake recorded. The fixture installs a QueueLogger
 * for each test and removes it afterwards, so logged() can search what the code under test wrote.
 * MsfsTask runs the broadcaster coroutine on its own io_context with an injected sleep that
 * records each pause. That sleep lets a test change the fake between passes and ends the task
 * after a set number of passes.
 */
#include "sim/msfs_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/aircraft_data.hpp"
#include "support/fake_simconnect.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::FakeSimConnect;
using test::FakeSimulator;

class MsfsLink : public ::testing::Test {
  protected:
    std::shared_ptr<FakeSimulator> sim = std::make_shared<FakeSimulator>();
    MsfsHelper link{std::make_shared<FakeSimConnect>(sim)};
    std::atomic<bool> debug{true};
    QueueLogger logger{debug, "/nonexistent-logs"};

    void SetUp() override { install_logger(&logger); }
    void TearDown() override { install_logger(nullptr); }

    // Drains the logger, so each call only sees lines written since the previous drain.
    bool logged(const std::string& text) {
        for (const auto& line : logger.drain()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(MsfsLink, TelemetryConvertsUnitsAndDerivesPayload) {
    // Trailing NUL padding is dropped, giving icao A320.
    sim->set("ATC MODEL", std::string("A320\0\0\0\0", 8));
    sim->set("FLAPS HANDLE PERCENT", 50.0);
    sim->set("SPOILERS HANDLE POSITION", 12.5);
    // Weights are given in pounds and come out in kilograms at 0.453592 per pound. 100000 gives
    // 45359.2, 10000 gives 4535.92, 5000 gives 2267.96, and the 60000 empty weight gives 27215.52.
    sim->set("TOTAL WEIGHT", 100000.0);
    sim->set("EMPTY WEIGHT", 60000.0);
    sim->set("FUEL TOTAL QUANTITY WEIGHT", 10000.0);
    sim->set("FUEL TANK LEFT MAIN QUANTITY", 5000.0);
    sim->set("AIRSPEED INDICATED", 251.23456);
    sim->set("PLANE LATITUDE", 47.449);
    sim->set("AUTOPILOT MASTER", 1.0);
    sim->set("AUTOPILOT THROTTLE ARM", 0.0);
    sim->set("TURB ENG N1:2", 88.888);
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(sim->request_max_age, 2000ms);
    EXPECT_TRUE(logged("Connected to MSFS SimConnect"));

    const ordered_json data = link.get_data();
    EXPECT_EQ(data["icao"], "A320");
    // FLAPS HANDLE PERCENT 50 becomes the fraction 0.5. Speeds and N1 round to two places:
    // 251.23456 becomes 251.23 and 88.888 becomes 88.89.
    EXPECT_DOUBLE_EQ(data["flaps"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(data["sbrake"].get<double>(), 0.13);  // 0.125 rounded to 2 places
    EXPECT_DOUBLE_EQ(data["gw"].get<double>(), 45359.2);
    EXPECT_DOUBLE_EQ(data["fuel_total"].get<double>(), 4535.92);
    EXPECT_DOUBLE_EQ(data["fuel1"].get<double>(), 2267.96);
    EXPECT_DOUBLE_EQ(data["spd"].get<double>(), 251.23);
    EXPECT_DOUBLE_EQ(data["n1_2"].get<double>(), 88.89);
    EXPECT_DOUBLE_EQ(data["payload"].get<double>(), 13607.76);  // 45359.2 - 27215.52 - 4535.92
    EXPECT_EQ(data["ap"], true);
    EXPECT_EQ(data["at_en"], false);
    // EMPTY WEIGHT only feeds payload and is not sent itself. A variable the fake never set leaves
    // its key out rather than sending a default.
    EXPECT_FALSE(data.contains("empty_weight"));
    EXPECT_FALSE(data.contains("alt"));  // no value: skipped
    EXPECT_FALSE(data.contains("type"));
    EXPECT_EQ(data["sim_type"], "msfs");
    const AircraftTypeInfo a320 = get_aircraft_data("A320");
    EXPECT_EQ(data["pfd_type"], a320.type);
    EXPECT_EQ(data["readable_name"], a320.name);
    EXPECT_EQ(data["layout"], "GENERIC");

    // Spaces and a NUL around the code still resolve to the garmin family, which also switches
    // layout to G1000.
    sim->set("ATC MODEL", std::string(" E55P \0", 7));
    const ordered_json garmin = link.get_data();
    EXPECT_EQ(garmin["pfd_type"], "garmin");
    EXPECT_EQ(garmin["layout"], "G1000");
}

TEST_F(MsfsLink, PayloadNeedsEmptyWeightAndNeverGoesNegative) {
    sim->set("TOTAL WEIGHT", 50000.0);
    sim->set("FUEL TOTAL QUANTITY WEIGHT", 10000.0);
    ASSERT_TRUE(link.connect());
    // Without EMPTY WEIGHT there is no payload key. With it, 50000 − 60000 − 10000 pounds is
    // negative and is clamped to 0.
    EXPECT_FALSE(link.get_data().contains("payload"));
    sim->set("EMPTY WEIGHT", 60000.0);
    EXPECT_EQ(link.get_data()["payload"], 0.0);
}

TEST_F(MsfsLink, TextThatIsNotUtf8StaysPrintable) {
    sim->set("ATC MODEL", std::string("B7\xff\x38\0", 5));
    ASSERT_TRUE(link.connect());
    const ordered_json data = link.get_data();
    // Bytes that are not UTF-8 come out as an escaped byte literal: printable 0x38 stays as 8, and
    // the NUL is kept, unlike the A320 case. nlohmann's dump throws on invalid UTF-8 by default,
    // which EXPECT_NO_THROW guards against.
    EXPECT_EQ(data["icao"], "b'B7\\xff8\\x00'");
    EXPECT_NO_THROW((void)data.dump());
}

TEST_F(MsfsLink, ModeTextsFollowTheAutopilotFlags) {
    struct Case {
        std::vector<const char*> on;
        const char* lat;
        const char* vert;
        const char* lat_color;
    };
    // Mode texts need the autopilot or flight director on. Approach hold gives LOC, glideslope
    // wins over altitude lock, and NAV1 lock wins over heading lock. GPS DRIVES NAV1 turns the
    // lateral color magenta, and with no mode flag the texts default to ROL and PIT.
    const std::vector<Case> cases = {
        {{}, "", "", "green"},
        {{"AUTOPILOT HEADING LOCK", "AUTOPILOT ALTITUDE LOCK"}, "", "", "green"},  // AP and FD off
        {{"AUTOPILOT MASTER"}, "ROL", "PIT", "green"},
        {{"AUTOPILOT FLIGHT DIRECTOR ACTIVE", "AUTOPILOT HEADING LOCK", "AUTOPILOT ALTITUDE LOCK"},
         "HDG",
         "ALT",
         "green"},
        {{"AUTOPILOT MASTER", "AUTOPILOT APPROACH HOLD", "AUTOPILOT GLIDESLOPE HOLD",
          "AUTOPILOT ALTITUDE LOCK"},
         "LOC",
         "GS",
         "green"},
        {{"AUTOPILOT MASTER", "AUTOPILOT APPROACH HOLD", "AUTOPILOT VERTICAL HOLD"},
         "LOC",
         "VS",
         "green"},
        {{"AUTOPILOT MASTER", "AUTOPILOT NAV1 LOCK", "GPS DRIVES NAV1",
          "AUTOPILOT FLIGHT LEVEL CHANGE"},
         "NAV",
         "FLC",
         "magenta"},
        {{"AUTOPILOT MASTER", "AUTOPILOT NAV1 LOCK", "AUTOPILOT HEADING LOCK"},
         "NAV",
         "PIT",
         "green"},
        {{"AUTOPILOT MASTER", "AUTOPILOT BACKCOURSE HOLD"}, "BC", "PIT", "green"},
    };
    ASSERT_TRUE(link.connect());
    for (const Case& c : cases) {
        // Clearing every value between cases keeps flags from one case out of the next.
        sim->values.clear();
        for (const char* name : c.on) {
            sim->set(name, 1.0);
        }
        const ordered_json data = link.get_data();
        SCOPED_TRACE(data.dump());
        EXPECT_EQ(data["lat_mode_text"], c.lat);
        EXPECT_EQ(data["vert_mode_text"], c.vert);
        EXPECT_EQ(data["spd_mode_text"], "");
        EXPECT_EQ(data["lat_color"], c.lat_color);
        EXPECT_EQ(data["vert_color"], "green");
        EXPECT_EQ(data["spd_color"], "green");
    }
}

TEST_F(MsfsLink, CommandsAndTargetsFireEventsOnlyWhileConnected) {
    link.send_command("msfs_toggle_pushback");
    link.set_simvar("thr", 1.0);
    EXPECT_TRUE(sim->fired_events().empty());

    ASSERT_TRUE(link.connect());
    link.send_command("msfs_toggle_pushback");
    link.send_command("pause");
    link.send_command("no_such_command");
    struct Target {
        const char* type;
        double value;
    };
    // Throttle maps 0..1 onto 0..16383 and truncates, so 0.5 gives 8191.5, sent as 8191. Altitude
    // and heading truncate toward zero: 12000.9 becomes 12000 and −5.7 becomes −5. Flaps, NaN,
    // 1e300 and the unknown command fire nothing, which leaves eight events.
    for (const Target& t : std::vector<Target>{{"thr", 1.0},
                                               {"thr", 0.5},
                                               {"alt", 12000.9},
                                               {"spd", 250.0},
                                               {"hdg", -5.7},
                                               {"vs", -1500.0},
                                               {"flaps", 1.0},
                                               {"alt", std::nan("")},
                                               {"alt", 1e300}}) {
        link.set_simvar(t.type, t.value);
    }
    EXPECT_EQ(sim->fired_events(),
              (std::vector<std::string>{"KEY_TOGGLE_PUSHBACK", "PAUSE_TOGGLE", "THROTTLE_SET=16383",
                                        "THROTTLE_SET=8191", "AP_ALT_VAR_SET_ENGLISH=12000",
                                        "AP_SPD_VAR_SET=250", "HEADING_BUG_SET=-5",
                                        "AP_VS_VAR_SET_ENGLISH=-1500"}));

    // After disconnect the fake has been closed once, and later commands add no events.
    link.disconnect();
    link.send_command("pause");
    EXPECT_EQ(sim->fired_events().size(), 8U);
    EXPECT_EQ(sim->closes, 1);
}

TEST_F(MsfsLink, PayloadAndFuelAreWrittenInPounds) {
    link.set_payload(100.0);  // not connected: nothing
    ASSERT_TRUE(link.connect());
    // Kilograms are written as pounds at 2.20462 per kilogram, so 1000 gives 2204.62. Fuel is
    // split evenly over the left and right main tanks: 500 kg each, or 1102.31 lb.
    link.set_payload(1000.0);
    link.set_fuel(1000.0);
    link.set_payload(10.0);  // the looked-up variable is kept
    const auto writes = sim->written();
    ASSERT_EQ(writes.size(), 4U);
    EXPECT_EQ(writes[0].first, "PAYLOAD STATION WEIGHT:1");
    EXPECT_DOUBLE_EQ(writes[0].second, 2204.62);
    EXPECT_EQ(writes[1].first, "FUEL TANK LEFT MAIN QUANTITY");
    EXPECT_DOUBLE_EQ(writes[1].second, 1102.31);
    EXPECT_EQ(writes[2].first, "FUEL TANK RIGHT MAIN QUANTITY");
    EXPECT_DOUBLE_EQ(writes[2].second, 1102.31);
    EXPECT_EQ(writes[3].first, "PAYLOAD STATION WEIGHT:1");

    // With writes refused, the error is logged rather than thrown. Only the payload message is
    // checked.
    sim->fail_writes = true;
    link.set_payload(1.0);
    link.set_fuel(1.0);
    EXPECT_TRUE(logged("Error setting payload: write refused"));
    sim->fail_writes = false;
    sim->unknown_variables.insert("FUEL TANK LEFT MAIN QUANTITY");
    MsfsHelper other{std::make_shared<FakeSimConnect>(sim)};
    ASSERT_TRUE(other.connect());
    other.set_fuel(1.0);
    EXPECT_TRUE(logged("Error setting fuel: unknown simulation variable"));
}

TEST_F(MsfsLink, ConnectFailsQuietlyAndAReadFailureDisconnects) {
    // A FakeSimConnect built with false stands for a missing library, so connect fails before any
    // open.
    MsfsHelper missing{std::make_shared<FakeSimConnect>(sim, false)};
    EXPECT_FALSE(missing.connect());
    EXPECT_EQ(sim->opens, 0);

    sim->fail_open = true;
    EXPECT_FALSE(link.connect());
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(logged("Connected to MSFS SimConnect"));
    EXPECT_TRUE(link.get_data().empty());

    sim->fail_open = false;
    sim->set("PLANE LATITUDE", 1.0);
    ASSERT_TRUE(link.connect());
    // A failed read empties get_data and drops the connection, and later commands fire nothing.
    sim->fail_reads = true;
    EXPECT_TRUE(link.get_data().empty());
    EXPECT_FALSE(link.connected());
    link.send_command("pause");
    EXPECT_TRUE(sim->fired_events().empty());

    sim->fail_reads = false;
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(link.get_data()["lat"], 1.0);
    // There are three opens: the refused one, the first success and the reconnect. The
    // missing-library helper opened none.
    EXPECT_EQ(sim->opens, 3);
}

// The task, one pass per sleep the test allows.
class MsfsTask : public MsfsLink {
  protected:
    asio::io_context io;
    State state{"id"};
    bool msfs_running = true;
    std::vector<std::chrono::steady_clock::duration> pauses;
    std::vector<std::string> broadcasts;
    // Called before each pause so a test can change the world between passes.
    std::function<void(std::size_t pass)> between = [](std::size_t) {};

    // sleep records each pause and calls between with the 1-based pass number. It returns false on
    // pause number passes, after which the broadcaster finishes and io.run() returns.
    void run(std::size_t passes, bool available = true) {
        MsfsTaskContext ctx;
        ctx.state = &state;
        ctx.library = std::make_shared<FakeSimConnect>(sim, available);
        ctx.msfs_running = [this] { return msfs_running; };
        ctx.broadcast = [this](std::string text) -> asio::awaitable<void> {
            broadcasts.push_back(std::move(text));
            co_return;
        };
        ctx.sleep = [this, passes](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
            pauses.push_back(d);
            between(pauses.size());
            co_return pauses.size() < passes;
        };
        asio::co_spawn(io, msfs_broadcaster(ctx), asio::detached);
        io.run();
    }
};

TEST_F(MsfsTask, WithoutTheLibraryItNeverConnectsAndPollsEveryTwoSeconds) {
    run(3, false);
    // With no library every pause is 2 s, nothing is opened or broadcast, and the helper is still
    // stored in state. The not-found message is logged once rather than on each pass.
    EXPECT_EQ(pauses, (std::vector<std::chrono::steady_clock::duration>{2s, 2s, 2s}));
    EXPECT_EQ(sim->opens, 0);
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_TRUE(state.MSFS_HELPER.copy() != nullptr);
    std::size_t said = 0;
    for (const auto& line : logger.drain()) {
        said +=
            line.find("SimConnect library not found. MSFS support disabled.") != std::string::npos;
    }
    EXPECT_EQ(said, 1U);
}

TEST_F(MsfsTask, ConnectsBroadcastsRetriesAndReconnects) {
    sim->fail_open = true;
    sim->set("PLANE LATITUDE", 12.5);
    between = [this](std::size_t pass) {
        if (pass == 1) {
            sim->fail_open = false;  // the simulator answers from the second pass on
        } else if (pass == 3) {
            sim->fail_reads = true;  // then the connection breaks once
        } else if (pass == 4) {
            sim->fail_reads = false;
        } else if (pass == 5) {
            msfs_running = false;  // and MSFS quits
        }
    };
    run(6);
    // Pass 1's refused open waits 5 s. Connected passes wait 100 ms, including pass 4 whose read
    // failed. Once MSFS is reported not running, the pause becomes 2 s.
    EXPECT_EQ(pauses, (std::vector<std::chrono::steady_clock::duration>{5s, 100ms, 100ms, 100ms,
                                                                        100ms, 2s}));
    ASSERT_EQ(broadcasts.size(), 3U);  // passes 2, 3 and 5; pass 4 read nothing
    EXPECT_EQ(ordered_json::parse(broadcasts[0])["lat"], 12.5);
    EXPECT_EQ(ordered_json::parse(broadcasts[0])["sim_type"], "msfs");
    EXPECT_EQ(sim->opens, 3);  // failed, first, after the broken read
    // With msfs_running false on pass 6, the stored helper ends up disconnected.
    EXPECT_FALSE(state.MSFS_HELPER.copy()->connected());
}

}  // namespace
}  // namespace korvane
