// Any thread. The dataref subscription table: which X-Plane values the server asks for, under
// which telemetry key each arrives and how its float becomes JSON. Pure data; nothing fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

// How a received 32-bit float becomes the key's value in the telemetry message.
enum class Encoding : std::uint8_t {
    // Keeps every bit of the single-precision value, which matters for latitude and longitude
    // where two decimals would lose position.
    Raw,    // the float unchanged (a JSON number)
    // For example, 2.9 becomes 2 and -2.9 becomes -2.
    Int,    // converted to an integer, truncated toward zero
    // A value of exactly 0.5 is false, and so is any negative value.
    Bool,   // true when the value is greater than 0.5
    // For example, 3.14159 becomes 3.14.
    TwoDp,  // rounded to 2 decimal places
};

// One subscribed value. The index is what links an incoming reply record back to its path, key and
// encoding through DATAREF_ROW_OF_INDEX.
struct DatarefRow {
    // It also indexes DATAREF_ROW_OF_INDEX, so it must lie in 0..MAX_DATAREF_INDEX and be unique
    // across the table.
    std::int32_t index;     // the id sent in the RREF subscription and echoed in every reply
    // For example, "N1_percent[0]" and "N1_percent[1]" are the two engines of one array dataref,
    // each with its own index and key.
    std::string_view path;  // dataref path; array elements carry their index in brackets
    // This is the string encoding_for_key classifies. A new row's encoding column can be compared
    // with encoding_for_key(key).
    std::string_view key;   // telemetry key
    // Chosen per row here rather than computed at run time, so a receiver needs only the row to
    // convert a float.
    Encoding encoding;
    // For every row shown this equals subscription_frequency(index): 60 exactly for the ids in
    // HIGH_FREQ_IDS and 30 elsewhere. Rows 208 to 213, for example, are 30.
    std::int32_t frequency;  // answers per second asked of X-Plane
};

// The frequency column and subscription_frequency both use only these two rates.
inline constexpr std::int32_t HIGH_FREQUENCY = 60;
// Used by every row whose index is not in HIGH_FREQ_IDS.
inline constexpr std::int32_t LOW_FREQUENCY = 30;

// Flight instruments and the family trigger values come at 60 Hz so the attitude display
// and the aircraft detection react quickly; everything else is fine at 30 Hz.
inline constexpr std::array<std::int32_t, 36> HIGH_FREQ_IDS{
    1,   2,   3,   4,   5,   6,   7,   8,   201, 202, 203, 204, 205, 206, 207, 301, 303, 304,
    305, 306, 307, 308, 309, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511, 512, 601};

// Rows in subscription order. There is deliberately no index 302.
inline constexpr std::array<DatarefRow, 111> DATAREF_MAPPING{{
    DatarefRow{1, "sim/cockpit2/gauges/indicators/airspeed_kts_pilot", "spd", Encoding::TwoDp, 60},
    DatarefRow{2, "sim/cockpit2/gauges/indicators/altitude_ft_pilot", "alt", Encoding::Int, 60},
    DatarefRow{120, "sim/cockpit2/gauges/indicators/radio_altimeter_height_ft_pilot", "radio_alt",
               Encoding::TwoDp, 30},
    DatarefRow{3, "sim/cockpit2/gauges/indicators/heading_AHARS_deg_mag_pilot", "hdg",
               Encoding::TwoDp, 60},
    DatarefRow{4, "sim/cockpit2/gauges/indicators/pitch_AHARS_deg_pilot", "pitch", Encoding::TwoDp,
               60},
    DatarefRow{5, "sim/cockpit2/gauges/indicators/roll_AHARS_deg_pilot", "roll", Encoding::TwoDp,
               60},
    DatarefRow{6, "sim/cockpit2/gauges/indicators/vvi_fpm_pilot", "vvi", Encoding::Int, 60},
    DatarefRow{7, "sim/flightmodel/position/latitude", "lat", Encoding::Raw, 60},
    DatarefRow{8, "sim/flightmodel/position/longitude", "lon", Encoding::Raw, 60},
    DatarefRow{16, "sim/cockpit/radios/gps_dme_speed_kts", "gs", Encoding::Raw, 30},
    DatarefRow{17, "sim/flightmodel/misc/machno", "mach", Encoding::Raw, 30},
    DatarefRow{12, "sim/cockpit2/controls/flap_ratio", "flaps", Encoding::Raw, 30},
    DatarefRow{13, "sim/cockpit2/controls/gear_handle_down", "gear", Encoding::Raw, 30},
    DatarefRow{14, "sim/cockpit2/controls/speedbrake_ratio", "sbrake", Encoding::Raw, 30},
    DatarefRow{15, "sim/cockpit2/engine/indicators/N1_percent[0]", "n1", Encoding::Raw, 30},
    DatarefRow{18, "sim/cockpit2/engine/indicators/N1_percent[1]", "n1_2", Encoding::Raw, 30},
    DatarefRow{19, "sim/cockpit2/engine/actuators/prop_mode[0]", "rev1", Encoding::TwoDp, 30},
    DatarefRow{20, "sim/cockpit2/engine/actuators/prop_mode[1]", "rev2", Encoding::TwoDp, 30},
    DatarefRow{21, "sim/cockpit2/fuel/fuel_total_weight_kg", "fuel_total", Encoding::Raw, 30},
    DatarefRow{22, "sim/cockpit2/fuel/fuel_quantity[0]", "fuel1", Encoding::Raw, 30},
    DatarefRow{23, "sim/cockpit2/fuel/fuel_quantity[1]", "fuel2", Encoding::Raw, 30},
    DatarefRow{31, "sim/flightmodel/weight/m_total", "gw", Encoding::Raw, 30},
    DatarefRow{32, "sim/flightmodel/weight/m_payload", "payload", Encoding::Raw, 30},
    DatarefRow{11, "sim/cockpit2/annunciators/master_caution", "warn", Encoding::Bool, 30},
    DatarefRow{24, "sim/cockpit2/ice/ice_detected", "ice_det", Encoding::Bool, 30},
    DatarefRow{25, "sim/cockpit2/ice/ice_surface_heat_on", "anti_ice", Encoding::Bool, 30},
    DatarefRow{10, "sim/cockpit2/autopilot/servos_on", "ap", Encoding::Bool, 30},
    DatarefRow{9, "sim/cockpit2/autopilot/flight_director_mode", "fd", Encoding::Bool, 30},
    DatarefRow{26, "sim/cockpit2/autopilot/autothrottle_enabled", "at_en", Encoding::Bool, 30},
    DatarefRow{27, "sim/cockpit2/autopilot/heading_mode", "lat_mode", Encoding::TwoDp, 30},
    DatarefRow{28, "sim/cockpit2/autopilot/altitude_mode", "vert_mode", Encoding::TwoDp, 30},
    DatarefRow{29, "sim/cockpit2/autopilot/altitude_dial_ft", "target_alt", Encoding::Raw, 30},
    DatarefRow{30, "sim/cockpit2/autopilot/airspeed_dial_kts_mach", "target_spd", Encoding::Raw,
               30},
    DatarefRow{50, "sim/cockpit/autopilot/heading_mag", "target_hdg", Encoding::TwoDp, 30},
    DatarefRow{51, "sim/cockpit2/autopilot/altitude_hold_armed", "alt_armed", Encoding::TwoDp, 30},
    DatarefRow{52, "sim/cockpit2/autopilot/flight_director_pitch_deg", "fd_pitch", Encoding::TwoDp,
               30},
    DatarefRow{53, "sim/cockpit2/autopilot/flight_director_roll_deg", "fd_roll", Encoding::TwoDp,
               30},
    DatarefRow{54, "sim/cockpit/autopilot/current_altitude", "ap_current_alt", Encoding::Raw, 30},
    DatarefRow{55, "sim/cockpit2/autopilot/vvi_dial_fpm", "target_vs", Encoding::Raw, 30},
    DatarefRow{60, "sim/cockpit2/gauges/indicators/max_mach_number_or_speed_kias", "max_spd",
               Encoding::TwoDp, 30},
    DatarefRow{61, "sim/aircraft/view/acf_Vso", "vs0", Encoding::TwoDp, 30},
    DatarefRow{119, "sim/time/paused", "is_paused", Encoding::TwoDp, 30},
    DatarefRow{121, "sim/cockpit2/radios/indicators/fms_distance_to_tod_nm_pilot", "fms_tod_dist",
               Encoding::TwoDp, 30},
    DatarefRow{122, "sim/cockpit2/radios/indicators/fms_distance_to_toc_nm_pilot", "fms_toc_dist",
               Encoding::TwoDp, 30},
    DatarefRow{201, "XCrafts/FMS_TOC_ref_waypoint", "xc_toc_idx", Encoding::Int, 60},
    DatarefRow{202, "XCrafts/FMS_TOD_ref_waypoint", "xc_tod_idx", Encoding::Int, 60},
    DatarefRow{203, "XCrafts/FMS_TOC_ref_distance", "xc_toc_dist", Encoding::Raw, 60},
    DatarefRow{204, "XCrafts/FMS_TOD_ref_distance", "xc_tod_dist", Encoding::Raw, 60},
    DatarefRow{205, "XCrafts/FMS_TOC_ref_altitude", "xc_toc_alt", Encoding::Raw, 60},
    DatarefRow{206, "XCrafts/FMS_TOD_ref_altitude", "xc_tod_alt", Encoding::Raw, 60},
    DatarefRow{207, "XCrafts/FMOD/TOD_alert", "xc_tod_alert", Encoding::Int, 60},
    DatarefRow{208, "XCrafts/ERJ/MFD/Heading_Bug", "xc_hdg_target", Encoding::Raw, 30},
    DatarefRow{209, "XCrafts/ERJ/autopilot/airspeed_mode", "xc_spd_mode", Encoding::Int, 30},
    DatarefRow{210, "XCrafts/ERJ/autopilot/autothrottle_system_active", "xc_at_active",
               Encoding::Int, 30},
    DatarefRow{211, "XCrafts/ERJ/autopilot/altitude_mode", "xc_vert_mode", Encoding::Int, 30},
    DatarefRow{212, "XCrafts/ERJ/autopilot/mode_hnav", "xc_lat_mode", Encoding::Int, 30},
    DatarefRow{213, "XCrafts/ERJ/autopilot/altitude", "xc_alt_target", Encoding::Raw, 30},
    DatarefRow{301, "AirbusFBW/APHDG", "toliss_target_hdg", Encoding::Raw, 60},
    DatarefRow{303, "AirbusFBW/APVS", "toliss_target_vs", Encoding::Raw, 60},
    DatarefRow{304, "AirbusFBW/SPDmanaged", "toliss_spd_managed", Encoding::Int, 60},
    DatarefRow{305, "AirbusFBW/HDGmanaged", "toliss_hdg_managed", Encoding::Int, 60},
    DatarefRow{306, "AirbusFBW/ALTmanaged", "toliss_alt_managed", Encoding::Int, 60},
    DatarefRow{307, "AirbusFBW/AP1Engage", "toliss_ap1", Encoding::Int, 60},
    DatarefRow{308, "AirbusFBW/AP2Engage", "toliss_ap2", Encoding::Int, 60},
    DatarefRow{309, "AirbusFBW/ATHRmode", "toliss_athr", Encoding::Int, 60},
    DatarefRow{401, "aerobask/gfc700_knob_spd", "ph_target_spd", Encoding::Raw, 30},
    DatarefRow{402, "aerobask/gfc700_knob_hdg", "ph_target_hdg", Encoding::Raw, 30},
    DatarefRow{403, "aerobask/gfc700_knob_alti", "ph_target_alt", Encoding::Raw, 30},
    DatarefRow{404, "aerobask/gfc700_knob_vvi", "ph_target_vs", Encoding::Raw, 30},
    DatarefRow{405, "aerobask/autopilot/mode_hnav", "ph_hnav", Encoding::Int, 30},
    DatarefRow{501, "laminar/B738/autopilot/mcp_alt_dial", "zibo_target_alt", Encoding::Raw, 60},
    DatarefRow{502, "laminar/B738/autopilot/mcp_hdg_dial", "zibo_target_hdg", Encoding::Raw, 60},
    DatarefRow{503, "laminar/B738/autopilot/mcp_speed_dial_kts_mach", "zibo_target_spd",
               Encoding::Raw, 60},
    DatarefRow{504, "laminar/B738/autopilot/vvi_dial_fpm", "zibo_target_vs", Encoding::Raw, 60},
    DatarefRow{505, "laminar/B738/autopilot/lnav_status", "zibo_lnav", Encoding::Int, 60},
    DatarefRow{506, "laminar/B738/autopilot/vnav_status1", "zibo_vnav", Encoding::Int, 60},
    DatarefRow{507, "laminar/B738/autopilot/lvl_chg_status", "zibo_lvl_chg", Encoding::Int, 60},
    DatarefRow{508, "laminar/B738/autopilot/hdg_sel_status", "zibo_hdg_sel", Encoding::Int, 60},
    DatarefRow{509, "laminar/B738/autopilot/cmd_a_status", "zibo_cmd_a", Encoding::Int, 60},
    DatarefRow{510, "laminar/B738/autopilot/cmd_b_status", "zibo_cmd_b", Encoding::Int, 60},
    DatarefRow{511, "laminar/B738/autopilot/app_status", "zibo_app", Encoding::Int, 60},
    DatarefRow{512, "laminar/B738/autopilot/vorloc_status", "zibo_vorloc", Encoding::Int, 60},
    DatarefRow{601, "FJS/Q4XP/AFCS/AP_Engaged", "q4xp_ap_engaged", Encoding::Bool, 60},
    DatarefRow{700, "FlyWithLua/SimLoadManager/pax_done", "slm_pax_loaded", Encoding::TwoDp, 30},
    DatarefRow{701, "FlyWithLua/SimLoadManager/pax_total", "slm_pax_total", Encoding::TwoDp, 30},
    DatarefRow{702, "FlyWithLua/SimLoadManager/cargo_done", "slm_cargo_loaded", Encoding::TwoDp,
               30},
    DatarefRow{703, "FlyWithLua/SimLoadManager/cargo_total", "slm_cargo_total", Encoding::TwoDp,
               30},
    DatarefRow{704, "FlyWithLua/SimLoadManager/fuel_done", "slm_fuel_loaded", Encoding::TwoDp, 30},
    DatarefRow{705, "FlyWithLua/SimLoadManager/fuel_total", "slm_fuel_total", Encoding::TwoDp, 30},
    DatarefRow{706, "FlyWithLua/SimLoadManager/state", "slm_status", Encoding::TwoDp, 30},
    DatarefRow{707, "FlyWithLua/SimLoadManager/eta_total_sec", "slm_eta_total", Encoding::TwoDp,
               30},
    DatarefRow{708, "FlyWithLua/SimLoadManager/location_mode", "slm_location_mode", Encoding::TwoDp,
               30},
    DatarefRow{720, "FlyWithLua/SimLoadManager/loadsheet/diff_cargo", "ls_diff_cargo",
               Encoding::TwoDp, 30},
    DatarefRow{721, "FlyWithLua/SimLoadManager/loadsheet/diff_fuel_block", "ls_diff_fuel",
               Encoding::TwoDp, 30},
    DatarefRow{722, "FlyWithLua/SimLoadManager/loadsheet/diff_pax", "ls_diff_pax", Encoding::TwoDp,
               30},
    DatarefRow{723, "FlyWithLua/SimLoadManager/loadsheet/diff_payload", "ls_diff_payload",
               Encoding::TwoDp, 30},
    DatarefRow{724, "FlyWithLua/SimLoadManager/loadsheet_ready", "ls_ready", Encoding::TwoDp, 30},
    DatarefRow{725, "FlyWithLua/SimLoadManager/loadsheet/actual_cargo", "ls_actual_cargo",
               Encoding::TwoDp, 30},
    DatarefRow{726, "FlyWithLua/SimLoadManager/loadsheet/actual_fuel_block", "ls_actual_fuel",
               Encoding::TwoDp, 30},
    DatarefRow{727, "FlyWithLua/SimLoadManager/loadsheet/actual_pax", "ls_actual_pax",
               Encoding::TwoDp, 30},
    DatarefRow{728, "FlyWithLua/SimLoadManager/loadsheet/actual_payload", "ls_actual_payload",
               Encoding::TwoDp, 30},
    DatarefRow{812, "sim/flightmodel2/gear/is_chocked[0]", "xp_chocks_val", Encoding::TwoDp, 30},
    DatarefRow{813, "sim/cockpit2/electrical/GPU_generator_volts", "xp_gpu_volts", Encoding::TwoDp,
               30},
    DatarefRow{814, "sim/graphics/animation/ground_traffic/jetway_deploy_ratio", "xp_jetway_val",
               Encoding::TwoDp, 30},
    DatarefRow{815, "sim/cockpit2/electrical/GPU_can_be_called_for", "xp_gpu_avail",
               Encoding::TwoDp, 30},
    DatarefRow{816, "sim/flightmodel/failures/onground_any", "xp_onground", Encoding::Bool, 30},
    DatarefRow{817, "sim/cockpit/electrical/gpu_on", "xp_gpu_switch", Encoding::TwoDp, 30},
    DatarefRow{818, "sim/cockpit2/switches/door_open_ratio", "xp_door_open", Encoding::TwoDp, 30},
    DatarefRow{850, "sim/graphics/misc/white_flashlight_on", "wa_flashlight_val", Encoding::TwoDp,
               30},
    DatarefRow{851, "walkaround/toggle_WalkAround", "wa_walkaround_val", Encoding::TwoDp, 30},
    DatarefRow{852, "walkaround/toggle_WalkCabin", "wa_cabin_val", Encoding::TwoDp, 30},
}};

// Must be at least the largest index in DATAREF_MAPPING, which is 852 in the last row. A larger
// index would make make_row_lookup write past the array, and because that runs in a constant
// expression the build would fail rather than corrupt memory. The lookup array has
// MAX_DATAREF_INDEX + 1 = 853 bytes.
inline constexpr std::int32_t MAX_DATAREF_INDEX = 852;
// The sentinel marks an index with no row. It can never be a real position because of the
// assertion below.
inline constexpr std::uint8_t NO_ROW = 0xFF;
// With 111 rows, positions run 0..110. They fit in a uint8_t and stay below the sentinel; a table
// of 255 or more rows would stop compiling here.
static_assert(DATAREF_MAPPING.size() < NO_ROW);

namespace detail {
// Evaluated at compile time to initialize DATAREF_ROW_OF_INDEX, so a bad row index is a build
// error rather than a run-time one.
constexpr std::array<std::uint8_t, MAX_DATAREF_INDEX + 1> make_row_lookup() {
    // Value-initialized slots would be 0, which is the position of the row for index 1. That is
    // why every slot is overwritten with NO_ROW next.
    std::array<std::uint8_t, MAX_DATAREF_INDEX + 1> lookup{};
    // After this fill, any index without a row, such as 0 or 302, reads as NO_ROW.
    for (auto& slot : lookup) {
        slot = NO_ROW;
    }
    // Rows are visited in table order, and nothing checks for duplicates. If an index appeared
    // twice, the later row's position would silently replace the earlier one.
    for (std::size_t i = 0; i < DATAREF_MAPPING.size(); ++i) {
        // For example, the row for index 120 is third in the table, so lookup[120] becomes 2. The
        // row for index 3 is fourth, so lookup[3] becomes 3.
        lookup[static_cast<std::size_t>(DATAREF_MAPPING[i].index)] = static_cast<std::uint8_t>(i);
    }
    // The array is returned by value into the constexpr variable, so no run-time initialization
    // order is involved.
    return lookup;
}
}  // namespace detail

// Index → position in DATAREF_MAPPING, so each received record costs one array load.
inline constexpr std::array<std::uint8_t, MAX_DATAREF_INDEX + 1> DATAREF_ROW_OF_INDEX =
    detail::make_row_lookup();

// Position of the row for `index` in DATAREF_MAPPING, or NO_ROW for an unknown index.
constexpr std::uint8_t dataref_row_position(std::int32_t index) {
    // The bounds test comes before the array access. Negative ids and ids above 852, such as 1000,
    // give NO_ROW instead of reading outside the table.
    if (index < 0 || index > MAX_DATAREF_INDEX) {
        return NO_ROW;
    }
    // For example, index 1 gives 0, 120 gives 2, and 302 gives NO_ROW from the fill.
    return DATAREF_ROW_OF_INDEX[static_cast<std::size_t>(index)];
}

// The row for `index`, or nullptr for an index the server never subscribes.
constexpr const DatarefRow* find_dataref_row(std::int32_t index) {
    // The position is resolved first so that both the out-of-range and the unsubscribed case
    // collapse into the single NO_ROW test.
    const std::uint8_t pos = dataref_row_position(index);
    // The pointer refers into the constexpr table itself and stays valid for the whole program.
    return pos == NO_ROW ? nullptr : &DATAREF_MAPPING[pos];
}

// 60 for the ids in HIGH_FREQ_IDS, 30 for all others.
constexpr std::int32_t subscription_frequency(std::int32_t index) {
    // A linear scan over 36 ids, independent of the rows' frequency column.
    for (const std::int32_t id : HIGH_FREQ_IDS) {
        // For example, 601 matches and gets 60.
        if (id == index) {
            // This returns 60 for every id in HIGH_FREQ_IDS.
            return HIGH_FREQUENCY;
        }
    }
    // Any id not listed, including ones with no row at all such as 302 or 9999, gets 30.
    return LOW_FREQUENCY;
}

// The rule the table's encoding column follows: a fixed list of raw keys, a fixed list of
// integer keys, then the boolean key fragments (except the flight-director bars and the
// autopilot's current altitude), and two decimals for everything else. Kept so a new row
// can be checked against the rule.
Encoding encoding_for_key(std::string_view key);

}  // namespace korvane
