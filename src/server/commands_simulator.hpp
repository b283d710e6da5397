// Network thread. The client commands that drive the simulator directly: dataref writes,
// X-Plane commands, autopilot targets and increments per aircraft family, ground services,
// walk-around and the airport-data request, plus the plain X-Plane command aliases and the
// fallbacks of the dispatch. Handlers throw only for argument values that do not convert.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/xplane_packets.hpp"

namespace korvane {

class Server;
class State;

// Sends to X-Plane and the bridge plug-in through the server's UDP socket.
struct XPlaneSender {
    State& state;
    XPlaneDestinations to;

    void dataref(std::string_view path, double value) const;
    void command(std::string_view path) const;
    void plugin(std::string_view text) const;
};

// Client command name -> X-Plane command path.
const std::map<std::string, std::string>& simload_commands();

// The X-Plane command path of an alias; throws std::out_of_range for an unknown name.
const std::string& simload_command(const std::string& name);

// The autopilot target dataref for `type` with the family flags of the state record; empty
// when the type has none ("vs" and unknown types).
std::string set_val_dataref(const State& state, std::string_view type);

// The X-Plane fallback: FlyWithLua commands, pause, autopilot toggle, master warning, the
// autopilot increments and raw "sim/" commands.
void handle_xplane_fallback(const XPlaneSender& xp, const std::string& command,
                            const nlohmann::json& message, const std::string& current_ac_name);

// The autopilot increment for the family the aircraft name (or the X-Crafts flag) gives.
void handle_inc_dec(const XPlaneSender& xp, const std::string& command,
                    const nlohmann::json& message, const std::string& current_ac_name);

// Fills the dispatch table, the alias table and the fallbacks.
void register_simulator_commands(Server& server);

}  // namespace korvane
