/*
 * Maps client commands onto simulator commands and datarefs, picking per-aircraft names from two
 * tables keyed by command or target type. register_simulator_commands fills the dispatcher's alias
 * table and its fallbacks. Unknown X-Plane commands go through handle_xplane_fallback, which
 * passes through paths with known prefixes or sends autopilot increments to handle_inc_dec. The
 * MSFS fallback forwards the command to the helper when there is one. Named handlers parse
 * arguments with the command_values converters, send through an XPlaneSender copied into each
 * lambda and never reply; ground-service toggles first check the last telemetry for being on the
 * ground.
 */
#include "server/commands_simulator.hpp"

#include <cmath>
#include <stdexcept>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "server/command_values.hpp"
#include "server/server.hpp"
#include "sim/msfs_link.hpp"
#include "sim/telemetry.hpp"

namespace korvane {

namespace {

using nlohmann::json;

const std::string NO_COMMAND;

// Columns of the increment table; an empty entry has no command.
struct IncDecRow {
    std::string_view generic;
    std::string_view airbus;
    std::string_view phenom;
    std::string_view xcrafts;
};

// std::less<> allows lookup by string_view without building a std::string. Only the xcrafts column
// has the large steps, and the hdg_large rows are empty throughout, so they act only through the
// heading-bug path.
const std::map<std::string, IncDecRow, std::less<>> INC_DEC_COMMANDS = {
    {"inc_spd",
     {"sim/autopilot/airspeed_up", "AirbusFBW/SPDup", "aerobask/gfc700_knob_spd_up",
      "XCrafts/ERJ/SPD_up_1"}},
    {"dec_spd",
     {"sim/autopilot/airspeed_down", "AirbusFBW/SPDdown", "aerobask/gfc700_knob_spd_down",
      "XCrafts/ERJ/SPD_dn_1"}},
    {"inc_spd_large", {"", "", "", "XCrafts/ERJ/SPD_up_10"}},
    {"dec_spd_large", {"", "", "", "XCrafts/ERJ/SPD_dn_10"}},
    {"inc_alt",
     {"sim/autopilot/altitude_up", "AirbusFBW/ALTup", "aerobask/gfc700_knob_alt_up",
      "XCrafts/ERJ/ALT_up_100"}},
    {"dec_alt",
     {"sim/autopilot/altitude_down", "AirbusFBW/ALTdown", "aerobask/gfc700_knob_alt_down",
      "XCrafts/ERJ/ALT_dn_100"}},
    {"inc_alt_large", {"", "", "", "XCrafts/ERJ/ALT_up_1000"}},
    {"dec_alt_large", {"", "", "", "XCrafts/ERJ/ALT_dn_1000"}},
    {"inc_vs",
     {"sim/autopilot/vertical_speed_up", "AirbusFBW/VSup", "aerobask/gfc700_knob_vs_up",
      "XCrafts/ERJ/VS_up_100"}},
    {"dec_vs",
     {"sim/autopilot/vertical_speed_down", "AirbusFBW/VSdown", "aerobask/gfc700_knob_vs_down",
      "XCrafts/ERJ/VS_dn_100"}},
    // X-Crafts has no heading commands: the heading bug is written instead.
    {"inc_hdg", {"sim/autopilot/heading_up", "AirbusFBW/HDGup", "aerobask/gfc700_knob_hdg_up", ""}},
    {"dec_hdg",
     {"sim/autopilot/heading_down", "AirbusFBW/HDGdown", "aerobask/gfc700_knob_hdg_down", ""}},
    {"inc_hdg_large", {"", "", "", ""}},
    {"dec_hdg_large", {"", "", "", ""}},
};

constexpr std::string_view XCRAFTS_HEADING_BUG = "XCrafts/ERJ/MFD/Heading_Bug";
constexpr std::string_view XCRAFTS_GPU_TOGGLE = "XCrafts/ERJ/OPS/GPU_toggle";

struct TargetRow {
    std::string_view xcrafts;  // empty: as any other aircraft
    std::string_view toliss;
    std::string_view zibo;
    std::string_view phenom;
    std::string_view other;
};

// Keyed by set_val's type; an empty xcrafts entry makes set_val_dataref use the other column.
const std::map<std::string, TargetRow, std::less<>> SET_VAL_DATAREFS = {
    {"alt",
     {"XCrafts/ERJ/autopilot/altitude", "AirbusFBW/APAlt", "laminar/B738/autopilot/mcp_alt_dial",
      "aerobask/gfc700_knob_alti", "sim/cockpit2/autopilot/altitude_dial_ft"}},
    {"hdg",
     {"", "AirbusFBW/APHDG", "laminar/B738/autopilot/mcp_hdg_dial", "aerobask/gfc700_knob_hdg",
      "sim/cockpit2/autopilot/heading_dial_deg_mag_pilot"}},
    {"spd",
     {"XCrafts/ERJ/autopilot/airspeed_target", "AirbusFBW/APSPD",
      "laminar/B738/autopilot/mcp_speed_dial_kts_mach", "aerobask/gfc700_knob_spd",
      "sim/cockpit2/autopilot/airspeed_dial_kts_mach"}},
};
constexpr std::string_view THROTTLE_DATAREF = "sim/cockpit2/engine/actuators/throttle_ratio_all";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string bool_text(bool value) {
    return value ? "True" : "False";
}

// A telemetry value as a number: absent (or not a number) gives `fallback`, true gives 1.
double telemetry_number(const json& data, std::string_view key, double fallback) {
    const json* value = member(data, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1.0 : 0.0;
    }
    // Text such as "1" is not converted here, unlike in to_number, and gives the fallback.
    return value->is_number() ? value->get<double>() : fallback;
}

std::string telemetry_text(const json& data, std::string_view key) {
    const json* value = member(data, key);
    // Present values appear in JSON form, so text keeps its quotes; an absent key logs as None.
    return value == nullptr ? "None" : value->dump();
}

void write_heading_bug(const XPlaneSender& xp, const std::string& command) {
    // A missing hdg_bug entry counts as 0, so a decrement from an unknown bug gives 359.
    const double bug = xp.state.XCRAFTS_STATE.with([](const std::map<std::string, double>& s) {
        const auto it = s.find("hdg_bug");
        return it == s.end() ? 0.0 : it->second;
    });
    const double step = contains(command, "large") ? 10.0 : 1.0;
    double heading = contains(command, "inc") ? bug + step : bug - step;
    // fmod keeps the sign of its first argument: 355 + 10 gives 5, while 0 - 1 gives -1, which the
    // next step turns into 359.
    heading = std::fmod(heading, 360.0);
    if (heading < 0.0) {
        heading += 360.0;
    }
    if (heading >= 360.0) {  // -1e-14 + 360 rounds up to 360
        heading = 0.0;
    }
    xp.dataref(XCRAFTS_HEADING_BUG, heading);
}

// Reads xp_onground of the last telemetry; logs the "In Air" line and answers false airborne.
bool on_ground(const State& state, std::string_view what, json& last) {
    // The snapshot goes back through `last`, so the handler reads the same telemetry the check
    // used; a missing or non-numeric xp_onground counts as airborne.
    last = state.LAST_XPLANE_DATA.copy();
    if (telemetry_number(last, "xp_onground", 0.0) < 1.0) {
        log_line("DEBUG: Ignoring {} - In Air", what);
        return false;
    }
    return true;
}

}  // namespace

// The three senders only forward the shared state and the configured destinations `to`.
void XPlaneSender::dataref(std::string_view path, double value) const {
    send_xplane_dataref(state, path, value, to);
}

void XPlaneSender::command(std::string_view path) const {
    send_xplane_command(state, path, to);
}

void XPlaneSender::plugin(std::string_view text) const {
    send_xplane_udp_command(state, text, to);
}

const std::map<std::string, std::string>& simload_commands() {
    // A function-local static built on first use, shared by the dispatcher's alias table and the
    // handlers below.
    static const std::map<std::string, std::string> table = {
        {"slm_import_simbrief", "FlyWithLua/SimloadManager/ImportSimbrief"},
        {"slm_start_loading", "FlyWithLua/SimloadManager/StartLoading"},
        {"slm_start_unloading", "FlyWithLua/SimloadManager/StartUnloading"},
        {"slm_reset", "FlyWithLua/SimloadManager/Reset"},
        {"slm_toggle_stairs", "FlyWithLua/SimloadManager/ToggleOwnStairs"},
        {"slm_dashboard", "FlyWithLua/SimloadManager/SimloadManagerToggle"},
        {"slm_loc_gate_no_jetway", "FlyWithLua/SimloadManager/LocationGateNoJetway"},
        {"slm_loc_gate_jetway", "FlyWithLua/SimloadManager/LocationJetway"},
        {"slm_loc_remote", "FlyWithLua/SimloadManager/LocationRemote"},
        {"xp_toggle_jetway", "sim/ground_ops/jetway"},
        {"xp_request_gs", "sim/ground_ops/ground_service_request"},
        {"xp_gpu_on_cmd", "sim/electrical/GPU_on"},
        {"xp_gpu_off_cmd", "sim/electrical/GPU_off"},
        {"xp_gpu_request", "sim/ground_ops/toggle_gpu_request"},
        {"xp_chocks_on_cmd", "sim/flight_controls/install_chocks"},
        {"xp_chocks_off_cmd", "sim/flight_controls/remove_chocks"},
        {"wa_toggle_flashlight", "walkaround/toggle_FlashLight"},
        {"wa_toggle_walkaround", "walkaround/toggle_WalkAround"},
        {"wa_toggle_cabin", "walkaround/toggle_WalkCabin"},
        {"wa_jumelle", "walkaround/jumelle"},
        {"wa_jumelle_night_vision", "walkaround/jumelle_night_vision"},
        {"wa_crouch", "walkaround/crouch"},
        {"wa_move_back", "walkaround/move_back"},
        {"wa_move_forward", "walkaround/move_forward"},
        {"wa_move_left", "walkaround/move_left"},
        {"wa_move_right", "walkaround/move_right"},
        {"wa_stairs_down", "walkaround/stairs_down"},
        {"wa_stairs_up", "walkaround/stairs_up"},
        {"wa_stand_up", "walkaround/stand_up"},
        {"wa_zoom_in", "sim/general/zoom_in"},
        {"wa_zoom_out", "sim/general/zoom_out"},
    };
    return table;
}

const std::string& simload_command(const std::string& name) {
    // at() throws std::out_of_range for a name outside the table; the calls in these files pass
    // names that are in it.
    return simload_commands().at(name);
}

std::string set_val_dataref(const State& state, std::string_view type) {
    // The throttle dataref is the same for every aircraft, so the table is skipped.
    if (type == "thr") {
        return std::string(THROTTLE_DATAREF);
    }
    const auto row = SET_VAL_DATAREFS.find(type);
    if (row == SET_VAL_DATAREFS.end()) {
        // An unknown type gives empty text, which set_val treats as nothing to send.
        return {};
    }
    const TargetRow& r = row->second;
    std::string_view path = r.other;
    // The flags are tried in the order XCRAFTS, TOLISS, ZIBO, PHENOM. Only the xcrafts column
    // falls back to `other` when empty, so hdg with XCRAFTS_DETECTED uses the standard heading
    // dial.
    if (state.XCRAFTS_DETECTED) {
        path = r.xcrafts.empty() ? r.other : r.xcrafts;
    } else if (state.TOLISS_DETECTED) {
        path = r.toliss;
    } else if (state.ZIBO_DETECTED) {
        path = r.zibo;
    } else if (state.PHENOM_DETECTED) {
        path = r.phenom;
    }
    return std::string(path);
}

void handle_inc_dec(const XPlaneSender& xp, const std::string& command,
                    const nlohmann::json& /*message*/, const std::string& current_ac_name) {
    const auto row = INC_DEC_COMMANDS.find(command);
    if (row == INC_DEC_COMMANDS.end()) {
        return;
    }
    const IncDecRow& r = row->second;
    const std::string_view name = current_ac_name;
    std::string_view chosen;
    // Aircraft are recognised by substrings of the name; the Airbus test comes first, so a name
    // matching two families counts as Airbus, and "E1" matches any name containing it.
    if (contains(name, "Airbus") || contains(name, "A319") || contains(name, "A321") ||
        contains(name, "A340") || contains(name, "A320")) {
        chosen = r.airbus;
    } else if (contains(name, "Phenom")) {
        chosen = r.phenom;
    } else if (contains(name, "E-Jets") || contains(name, "E1") || xp.state.XCRAFTS_DETECTED) {
        // In this branch heading changes send no command: inc_hdg_large raises the bug by 10 and
        // inc_hdg by 1.
        if (contains(command, "hdg")) {
            write_heading_bug(xp, command);
            return;
        }
        chosen = r.xcrafts;
    }
    // A family with no entry falls back to generic; in the large rows generic is empty too, so
    // inc_spd_large on an Airbus name sends nothing.
    if (chosen.empty()) {
        chosen = r.generic;
    }
    if (!chosen.empty()) {
        xp.command(chosen);
    }
}

void handle_xplane_fallback(const XPlaneSender& xp, const std::string& command,
                            const nlohmann::json& message, const std::string& current_ac_name) {
    // Order matters: FlyWithLua/ paths and the fixed names come before the table lookup and sim/
    // paths last; any other command is ignored without an error.
    if (starts_with(command, "FlyWithLua/")) {
        xp.command(command);
    } else if (command == "pause") {
        xp.command("sim/operation/pause_toggle");
    } else if (command == "ap_toggle") {
        xp.command("sim/autopilot/servos_toggle");
    } else if (command == "master_warn") {
        xp.command("sim/annunciator/clear_master_warning");
        xp.command("sim/annunciator/clear_master_caution");
    } else if (INC_DEC_COMMANDS.contains(command)) {
        handle_inc_dec(xp, command, message, current_ac_name);
    } else if (starts_with(command, "sim/")) {
        xp.command(command);
    }
}

void register_simulator_commands(Server& server) {
    CommandDispatcher& d = server.dispatcher();
    State& state = server.state();
    const XPlaneSender xp{state, server.config().xplane_destinations};
    // Copied entry by entry into the dispatcher's table.
    for (const auto& [name, path] : simload_commands()) {
        d.SIMLOAD_COMMANDS[name] = path;
    }
    // Each X-Plane callback holds its own copy of xp; msfs_fallback captures `state` by reference,
    // so the state must outlive the dispatcher.
    d.execute_xplane_command = [xp](const std::string& path) { xp.command(path); };
    d.xplane_fallback = [xp](const std::string& command, const json& message,
                             const CommandContext& ctx) {
        handle_xplane_fallback(xp, command, message, ctx.current_ac_name);
    };
    d.msfs_fallback = [&state](const std::string& command, const json&, const CommandContext&) {
        // With no helper the command is dropped without an error.
        if (const auto helper = state.MSFS_HELPER.copy()) {
            helper->send_command(command);
        }
    };
    auto& h = d.COMMAND_HANDLERS;

    h["set_dataref"] = [xp](const json& msg, const ClientPtr&,
                            CommandContext&) -> asio::awaitable<void> {
        const json* dref = member(msg, "dataref");
        const json* value = member(msg, "value");
        // A missing dataref, or a missing or null value, is ignored without an error.
        if (dref == nullptr || value == nullptr || value->is_null()) {
            co_return;
        }
        // A non-text dataref throws and becomes a command error, whereas an unconvertible value
        // below is only logged.
        if (!dref->is_string()) {
            throw std::invalid_argument("\"dataref\" must be text");
        }
        const std::string& path = dref->get_ref<const std::string&>();
        if (path.empty()) {
            co_return;
        }
        double number = 0.0;
        try {
            number = to_number(*value);
        } catch (const std::invalid_argument&) {
            log_line("[Error] Invalid dataref value: {}", to_text(*value));
            co_return;
        }
        log_line("[DEBUG] Setting Dataref: {} = {}", path, float_text(number));
        xp.dataref(path, number);
    };

    h["execute_command"] = [xp](const json& msg, const ClientPtr&,
                                CommandContext&) -> asio::awaitable<void> {
        const json* cmd = member(msg, "cmd");
        if (cmd == nullptr) {
            co_return;
        }
        // Non-text cmd values are sent as their JSON text, so 5 becomes the command path "5".
        const std::string text = to_text(*cmd);
        log_line("[DEBUG] Execute Command Request: {}", text);
        if (!text.empty()) {
            xp.command(text);
        }
    };

    h["set_val"] = [xp](const json& msg, const ClientPtr&,
                        CommandContext& ctx) -> asio::awaitable<void> {
        const json* type = member(msg, "type");
        const json* value = member(msg, "value");
        if (type == nullptr || value == nullptr) {
            co_return;
        }
        // The value is converted before the active simulator is checked, so a bad value throws
        // even when neither simulator matches.
        const double number = to_number(*value);
        // A non-text type becomes empty, which matches no dataref row.
        const std::string type_text = type->is_string() ? type->get<std::string>() : "";
        if (ctx.sim_active_str == "xplane") {
            if (const std::string path = set_val_dataref(xp.state, type_text); !path.empty()) {
                xp.dataref(path, number);
            }
        } else if (ctx.sim_active_str == "msfs") {
            if (const auto helper = xp.state.MSFS_HELPER.copy()) {
                helper->set_simvar(type_text, number);
            }
        }
    };

    h["xp_toggle_gpu"] = [xp](const json&, const ClientPtr&,
                              CommandContext&) -> asio::awaitable<void> {
        json last;
        // An airborne request ends here after the log line, as do the chocks and jetway requests
        // below.
        if (!on_ground(xp.state, "GPU", last)) {
            co_return;
        }
        log_line("DEBUG: GPU Request - Volts: {}V, Switch: {}, Avail: {}",
                 telemetry_text(last, "xp_gpu_volts"), telemetry_text(last, "xp_gpu_switch"),
                 telemetry_text(last, "xp_gpu_avail"));
        log_line("DEBUG: GPU Toggle Request -> Sending sim/ground_ops/toggle_gpu_request");
        if (xp.state.XCRAFTS_DETECTED) {
            log_line("DEBUG: X-Crafts GPU Toggle -> Sending {}", XCRAFTS_GPU_TOGGLE);
            xp.command(XCRAFTS_GPU_TOGGLE);
        } else {
            xp.command(simload_command("xp_gpu_request"));
        }
    };

    h["xp_toggle_chocks"] = [xp](const json&, const ClientPtr&,
                                 CommandContext&) -> asio::awaitable<void> {
        json last;
        if (!on_ground(xp.state, "Chocks", last)) {
            co_return;
        }
        // A value above 0.5 counts as installed, so the toggle removes the chocks; a missing value
        // counts as not installed.
        const bool installed = telemetry_number(last, "xp_chocks_val", 0.0) > 0.5;
        xp.command(simload_command(installed ? "xp_chocks_off_cmd" : "xp_chocks_on_cmd"));
    };

    h["xp_toggle_jetway"] = [xp](const json&, const ClientPtr&,
                                 CommandContext&) -> asio::awaitable<void> {
        json last;
        if (!on_ground(xp.state, "Jetway", last)) {
            co_return;
        }
        xp.command(simload_command("xp_toggle_jetway"));
    };

    h["walkaround_cmd"] = [xp](const json& msg, const ClientPtr&,
                               CommandContext& ctx) -> asio::awaitable<void> {
        const json* cmd = member(msg, "cmd");
        const json* action = member(msg, "action");
        const std::string cmd_key = cmd == nullptr ? "None" : to_text(*cmd);
        const std::string action_text = action == nullptr ? "None" : to_text(*action);
        log_line("[WA] cmd={}, action={}, xp_active={}", cmd_key, action_text,
                 bool_text(ctx.xp_active));
        const auto& aliases = simload_commands();
        // Only a text cmd is looked up; anything else is logged as not found.
        const auto alias = cmd != nullptr && cmd->is_string()
                               ? aliases.find(cmd->get<std::string>())
                               : aliases.end();
        if (alias == aliases.end()) {
            log_line("[WA] ERROR - cmd '{}' not found in SIMLOAD_COMMANDS", cmd_key);
            co_return;
        }
        // Checked after the alias lookup, so an unknown cmd is reported even while X-Plane is
        // inactive.
        if (!ctx.xp_active) {
            log_line("[WA] IGNORED - X-Plane not active");
            co_return;
        }
        // Any action other than "begin" or "end", or none at all, sends a single press.
        PluginCommandAction kind = PluginCommandAction::once;
        if (action != nullptr && action->is_string()) {
            if (*action == "begin") {
                kind = PluginCommandAction::begin;
            } else if (*action == "end") {
                kind = PluginCommandAction::end;
            }
        }
        xp.plugin(plugin_command_text(kind, alias->second));
    };

    h["get_airport_data"] = [](const json& msg, const ClientPtr&,
                               CommandContext& ctx) -> asio::awaitable<void> {
        const json* icao = member(msg, "icao");
        if (icao == nullptr || icao->is_null()) {
            co_return;
        }
        if (!icao->is_string()) {
            throw std::invalid_argument("\"icao\" must be text");
        }
        const std::string& code = icao->get_ref<const std::string&>();
        if (code.empty()) {
            co_return;
        }
        // The bridge reads one command per line: a code with a line break would smuggle in a
        // second command.
        if (has_control_characters(code)) {
            throw std::invalid_argument("\"icao\" holds control characters");
        }
        log_line("[DEBUG] Client requested airport data for: {}", code);
        // Without a bridge sender on the context the request is dropped silently.
        if (ctx.send_bridge_command) {
            ctx.send_bridge_command("A" + code);
        }
    };
}

}  // namespace korvane
