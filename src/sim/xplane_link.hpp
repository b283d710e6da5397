// Network thread. The X-Plane link's periodic tasks: the subscription manager that keeps
// X-Plane sending the table's datarefs, and (with the telemetry decoder) the reader of the
// server's UDP port. Failures are logged and the tasks go on; they end when the server stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/telemetry.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {

class State;

// What the tasks need from the server around them; each member has a meaning when empty.
struct XPlaneLinkContext {
    State* state = nullptr;
    XPlaneDestinations destinations;
    // Waits; false once the server is stopping.
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> sleep;
    std::function<boost::asio::awaitable<void>(std::string)> broadcast;
    std::function<bool()> xplane_running;
    // The MSFS link is up (MSFS runs, SimConnect is there and connected).
    std::function<bool()> msfs_active = [] { return false; };
    // The add-on installer's status for the "prereq_status" message; empty: not sent.
    std::function<std::optional<nlohmann::json>()> prereq_status;
    // Aircraft changes reported by the plug-in reach the layout store, the bridge texture
    // link and the X-Crafts log through these.
    PluginInfoHooks plugin_info;
};

// Subscribes every row of the table whenever X-Plane runs and has sent no RREF datagram for
// more than 5 s (so a restarted simulator is picked up again), and sends "prereq_status"
// every 5 s while clients are connected.
boost::asio::awaitable<void> xplane_manager(XPlaneLinkContext ctx);

// Reads every datagram on the server's UDP port: X-Plane's RREF and DATA replies and the
// plug-in's aircraft datagrams; broadcasts the telemetry (at most about 30 a second), the
// flight-director rows and the relayed aircraft information.
boost::asio::awaitable<void> xplane_udp_reader(XPlaneLinkContext ctx);

// Sends one subscription for every row of the table, in table order, at its rate.
void subscribe_all_datarefs(State& state, const XPlaneDestinations& to = {});

}  // namespace korvane
