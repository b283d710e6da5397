// Test helper: the network side with the simulator and flight-planning commands, a tablet
// connected to it and stand-in X-Plane and plug-in sockets that read what the server sends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/commands_flight_planning.hpp"
#include "server/commands_simulator.hpp"
#include "support/server_harness.hpp"
#include "support/udp_stand_in.hpp"
#include "support/ws_test_client.hpp"

namespace korvane::test {

using Lines = std::vector<std::string>;
using nlohmann::json;

// Every command is followed by a marker command, so "nothing was sent" is seen as "the marker
// came first" instead of waiting out a time-out.
class CommandHarness : public ::testing::Test {
  protected:
    UdpStandIn xplane;
    UdpStandIn plugin;
    std::atomic<bool> xplane_running{true};
    std::unique_ptr<ServerHarness> harness;
    WsTestClient client;
    int markers = 0;

    void SetUp() override {
        harness = std::make_unique<ServerHarness>(
            [this](ServerConfig& config, ServerHooks& hooks) {
                config.xplane_destinations.xplane = {"127.0.0.1", xplane.port()};
                config.xplane_destinations.bridge_commands = {"127.0.0.1", plugin.port()};
                config.simload_reload_wait = std::chrono::milliseconds(1);
                hooks.xplane_running = [this] { return xplane_running.load(); };
            },
            [](Server& server) {
                register_simulator_commands(server);
                register_flight_planning_commands(server);
            });
        ASSERT_TRUE(harness->wait_started());
        ASSERT_TRUE(client.connect(harness->ws_port()));
    }

    State& state() { return harness->state; }

    // What X-Plane received for `message`.
    Lines send(const json& message) {
        client.send_text(message.dump());
        const std::string marker = "marker/" + std::to_string(++markers);
        client.send_text(json{{"command", "execute_command"}, {"cmd", marker}}.dump());
        return xplane.until("CMND " + marker);
    }

    // What the plug-in's command port received for `message` (X-Plane must count as active).
    Lines send_to_plugin(const json& message) {
        client.send_text(message.dump());
        client.send_text(json{{"command", "walkaround_cmd"}, {"cmd", "wa_crouch"}}.dump());
        return plugin.until("C:walkaround/crouch");
    }

    void set_aircraft(const std::string& name) {
        state().LAST_PLUGIN_INFO.set(json{{"name", name}, {"wpts", -1}});
    }
};

}  // namespace korvane::test
