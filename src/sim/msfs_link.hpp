// Network thread. The MSFS link: reads a fixed set of simulation variables into a telemetry
// object, fires key events for client commands and writes targets, payload and fuel.
// Nothing throws: reads answer an empty object (and mark the link disconnected), writes and
// commands while disconnected do nothing.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/simconnect.hpp"

namespace korvane {

class State;

// Telemetry key -> simulation variable (":1"/":2" select the engine).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 42> MSFS_MAPPING = {{
    {"icao", "ATC MODEL"},
    {"spd", "AIRSPEED INDICATED"},
    {"vs0", "DESIGN SPEED VS0"},
    {"alt", "INDICATED ALTITUDE"},
    {"radio_alt", "RADIO HEIGHT"},
    {"hdg", "PLANE HEADING DEGREES MAGNETIC"},
    {"pitch", "ATTITUDE INDICATOR PITCH DEGREES"},
    {"roll", "ATTITUDE INDICATOR BANK DEGREES"},
    {"vvi", "VERTICAL SPEED"},
    {"lat", "PLANE LATITUDE"},
    {"lon", "PLANE LONGITUDE"},
    {"gs", "GROUND VELOCITY"},
    {"mach", "AIRSPEED MACH"},
    {"flaps", "FLAPS HANDLE PERCENT"},
    {"gear", "GEAR HANDLE POSITION"},
    {"sbrake", "SPOILERS HANDLE POSITION"},
    {"n1", "TURB ENG N1:1"},
    {"n1_2", "TURB ENG N1:2"},
    {"fuel_total", "FUEL TOTAL QUANTITY WEIGHT"},
    {"fuel1", "FUEL TANK LEFT MAIN QUANTITY"},
    {"fuel2", "FUEL TANK RIGHT MAIN QUANTITY"},
    {"gw", "TOTAL WEIGHT"},
    {"empty_weight", "EMPTY WEIGHT"},
    {"warn", "MASTER CAUTION ACTIVE"},
    {"ice_det", "STRUCTURAL ICE PCT"},
    {"anti_ice", "STRUCTURAL DEICE SWITCH"},
    {"ap", "AUTOPILOT MASTER"},
    {"fd", "AUTOPILOT FLIGHT DIRECTOR ACTIVE"},
    {"at_en", "AUTOPILOT THROTTLE ARM"},
    {"lat_mode", "AUTOPILOT HEADING LOCK"},
    {"vert_mode", "AUTOPILOT ALTITUDE LOCK"},
    {"target_alt", "AUTOPILOT ALTITUDE LOCK VAR"},
    {"target_spd", "AUTOPILOT AIRSPEED HOLD VAR"},
    {"rev1", "TURB ENG REVERSE NOZZLE PERCENT:1"},
    {"rev2", "TURB ENG REVERSE NOZZLE PERCENT:2"},
    {"ap_nav", "AUTOPILOT NAV1 LOCK"},
    {"ap_apr", "AUTOPILOT APPROACH HOLD"},
    {"ap_bc", "AUTOPILOT BACKCOURSE HOLD"},
    {"ap_vs", "AUTOPILOT VERTICAL HOLD"},
    {"ap_flc", "AUTOPILOT FLIGHT LEVEL CHANGE"},
    {"ap_gs", "AUTOPILOT GLIDESLOPE HOLD"},
    {"gps_drives_nav", "GPS DRIVES NAV1"},
}};

// Client command name -> SimConnect key event.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> MSFS_COMMANDS = {{
    {"pause", "PAUSE_TOGGLE"},
    {"ap_toggle", "AUTOPILOT_MASTER_TOGGLE"},
    {"inc_spd", "AP_SPD_VAR_INC"},
    {"dec_spd", "AP_SPD_VAR_DEC"},
    {"inc_hdg", "HEADING_BUG_INC"},
    {"dec_hdg", "HEADING_BUG_DEC"},
    {"inc_alt", "AP_ALT_VAR_INC_ENGLISH"},
    {"dec_alt", "AP_ALT_VAR_DEC_ENGLISH"},
    {"inc_vs", "AP_VS_VAR_INC"},
    {"dec_vs", "AP_VS_VAR_DEC"},
    {"set_alt", "AP_ALT_VAR_SET_ENGLISH"},
    {"set_spd", "AP_SPD_VAR_SET"},
    {"set_hdg", "HEADING_BUG_SET"},
    {"set_vs", "AP_VS_VAR_SET_ENGLISH"},
    {"msfs_toggle_gpu", "TOGGLE_EXTERNAL_POWER"},
    {"msfs_toggle_jetway", "TOGGLE_JETWAY"},
    {"msfs_req_fuel", "REQUEST_FUEL_KEY"},
    {"msfs_req_catering", "REQUEST_CATERING"},
    {"msfs_req_baggage", "REQUEST_BAGGAGE"},
    {"msfs_toggle_pushback", "KEY_TOGGLE_PUSHBACK"},
    {"set_thr", "THROTTLE_SET"},
}};

inline constexpr double POUNDS_TO_KG = 0.453592;
inline constexpr double KG_TO_POUNDS = 2.20462;
inline constexpr std::chrono::milliseconds MSFS_REQUEST_MAX_AGE{2000};

// True when the SimConnect client library could be loaded (never off Windows).
bool msfs_lib_available();

class MsfsHelper {
  public:
    explicit MsfsHelper(std::shared_ptr<platform::SimConnectLibrary> library =
                            platform::system_simconnect_library());

    bool connect();
    void disconnect();
    bool connected() const { return connected_; }

    // The telemetry object ("sim_type" "msfs"), or an empty object when not connected or when
    // a read failed (the link is then disconnected and connects again on the next pass).
    nlohmann::ordered_json get_data();

    void send_command(const std::string& command);
    // type "alt", "spd", "hdg", "vs" or "thr"; other types do nothing.
    void set_simvar(const std::string& type, double value);
    void set_payload(double kilograms);
    void set_fuel(double kilograms);

  private:
    // Looks a variable up on first use and keeps it; throws when the simulator lacks it.
    platform::SimVarHandle variable(const std::string& name);
    void fire(std::string_view command, std::optional<std::int32_t> value);

    std::shared_ptr<platform::SimConnectLibrary> library_;
    std::unique_ptr<platform::SimConnectSession> session_;
    bool connected_ = false;
    std::map<std::string, platform::SimVarHandle, std::less<>> simvars_;   // key -> handle
    std::map<std::string, platform::SimEventHandle, std::less<>> events_;  // command -> handle
};

// What the MSFS task needs from the server around it.
struct MsfsTaskContext {
    State* state = nullptr;
    std::shared_ptr<platform::SimConnectLibrary> library = platform::system_simconnect_library();
    std::function<bool()> msfs_running;
    // Waits; false once the server is stopping.
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> sleep;
    std::function<boost::asio::awaitable<void>(std::string)> broadcast;
    std::chrono::milliseconds read_interval{100};
    std::chrono::milliseconds retry_interval{5000};
    std::chrono::milliseconds idle_interval{2000};
};

// Creates the link, stores it in MSFS_HELPER and, while MSFS runs and SimConnect is there,
// keeps it connected and broadcasts its telemetry; ends when the server stops.
boost::asio::awaitable<void> msfs_broadcaster(MsfsTaskContext ctx);

}  // namespace korvane
