/*
 * Computes every telemetry value the simulated X-Plane reports, and maps aircraft families to
 * their names and identities. The flight is a scripted take-off, climb, right turn and cruise,
 * driven only by seconds since start. value() checks the values written by DREF first, then calls
 * scripted(). scripted() answers the keys all families share and passes any other key to
 * family_value(). That function answers the keys of the current family, and any key still
 * unmatched reads 0. The family and the override map are the only state.
 */
#include "flight.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::sim_tool {

namespace {

// Phase boundaries in seconds. The turn lies inside the climb window, so the heading changes while
// the altitude is still rising.
constexpr double kTakeoffEnd = 40.0;  // s: end of the take-off roll and rotation
constexpr double kClimbEnd = 240.0;   // s: level at cruise altitude
constexpr double kTurnStart = 90.0;   // s: a right turn from 090 to 180
constexpr double kTurnEnd = 135.0;
constexpr double kCruiseAlt = 8000.0;  // ft

// Phases are fractions held to [0,1], so a phase reads 0 before it starts and 1 after it ends; for
// example t = 140 gives a climb phase of (140 − 40) / 200 = 0.5.
double clamp01(double x) {
    return std::clamp(x, 0.0, 1.0);
}

}  // namespace

// The match is exact and case-sensitive. On a miss `out` is left untouched, so a value the caller
// set beforehand survives.
bool parse_family(std::string_view text, Family& out) {
    static const std::pair<std::string_view, Family> names[] = {
        {"generic", Family::Generic}, {"toliss", Family::ToLiss}, {"zibo", Family::Zibo},
        {"xcrafts", Family::XCrafts}, {"phenom", Family::Phenom}, {"q4xp", Family::Q4XP}};
    for (const auto& [name, family] : names) {
        if (text == name) {
            out = family;
            return true;
        }
    }
    return false;
}

// Generic breaks out of the switch to the shared return, so it and any value not listed both read
// "generic".
std::string_view family_name(Family family) {
    switch (family) {
        case Family::ToLiss:
            return "toliss";
        case Family::Zibo:
            return "zibo";
        case Family::XCrafts:
            return "xcrafts";
        case Family::Phenom:
            return "phenom";
        case Family::Q4XP:
            return "q4xp";
        case Family::Generic:
            break;
    }
    return "generic";
}

// These triples are what the aircraft datagrams announce; Generic and any value not listed get the
// last one.
AircraftIdentity identity_of(Family family) {
    switch (family) {
        case Family::ToLiss:
            return {"ToLiss A321", "A321", "ToLiss"};
        case Family::Zibo:
            return {"Boeing 737-800X", "B738", "Zibo"};
        case Family::XCrafts:
            return {"E175", "E175", "X-Crafts"};
        case Family::Phenom:
            return {"Phenom 300", "E55P", "Aerobask"};
        case Family::Q4XP:
            return {"Q4XP", "DH8D", "FlyJSim"};
        case Family::Generic:
            break;
    }
    return {"Cessna 172 SP", "C172", "Laminar Research"};
}

// Once a key is overridden, it keeps that value for every later t, because nothing here removes
// entries from the map.
float ScriptedFlight::value(std::string_view key, double t) const {
    if (const auto it = overrides_.find(key); it != overrides_.end()) {
        return it->second;
    }
    return scripted(key, t);
}

float ScriptedFlight::scripted(std::string_view key, double t) const {
    const double roll_phase = clamp01(t / kTakeoffEnd);
    const double climb_phase = clamp01((t - kTakeoffEnd) / (kClimbEnd - kTakeoffEnd));
    const double turn_phase = clamp01((t - kTurnStart) / (kTurnEnd - kTurnStart));
    // On the ground until 32 s, which is 80% of the roll. Between 32 and 40 s the flag is false
    // but climb_phase is still 0, so at t = 36 altitude is 0, vvi is 0 and pitch reads 2.
    const bool on_ground = t < kTakeoffEnd * 0.8;
    const bool turning = t > kTurnStart && t < kTurnEnd;
    const double alt = on_ground ? 0.0 : kCruiseAlt * climb_phase;
    // The roll brings the speed to 160 kt at 40 s, and the climb adds up to 90 more by 240 s; for
    // example t = 140 gives 160 + 45 = 205 kt.
    const double spd = std::min(160.0 * roll_phase, 160.0) + 90.0 * climb_phase;
    // The heading moves linearly from 090 to 180 between 90 and 135 s; t = 112.5 gives 135.
    const double hdg = 90.0 + 90.0 * turn_phase;
    const double ap_on = t > 60.0 ? 1.0 : 0.0;
    // Both bounds are strict, so the vertical speed is 2400 fpm only strictly inside the climb
    // window; pitch and vert_mode follow it.
    const double vvi = (t > kTakeoffEnd && t < kClimbEnd) ? 2400.0 : 0.0;

    if (key == "spd")
        return static_cast<float>(spd);
    if (key == "alt")
        return static_cast<float>(alt + 500.0);  // field elevation
    if (key == "radio_alt")
        return static_cast<float>(alt);
    if (key == "hdg")
        return static_cast<float>(hdg);
    if (key == "pitch")
        return static_cast<float>(on_ground ? 0.0 : (vvi > 0 ? 8.0 : 2.0));
    if (key == "roll")
        return static_cast<float>(turning ? 25.0 : 0.0);
    if (key == "vvi")
        return static_cast<float>(vvi);
    if (key == "lat")
        return static_cast<float>(47.45 - 0.0005 * t * turn_phase);
    if (key == "lon")
        return static_cast<float>(8.56 + 0.0006 * t * (1.0 - turn_phase));
    if (key == "gs")
        return static_cast<float>(spd * 1.05);
    // The speed divided by 661; 250 kt gives about 0.378.
    if (key == "mach")
        return static_cast<float>(spd / 661.0);
    if (key == "flaps")
        return static_cast<float>(t < kTakeoffEnd + 30.0 ? 0.25 : 0.0);
    if (key == "gear")
        return static_cast<float>(t < kTakeoffEnd + 10.0 ? 1.0 : 0.0);
    // Both engines read 22 for the first 5 s, then 92, tapering to 82 by the end of the climb.
    if (key == "n1" || key == "n1_2")
        return static_cast<float>(t < 5.0 ? 22.0 : 92.0 - 10.0 * climb_phase);
    if (key == "fuel_total")
        return static_cast<float>(5000.0 - 0.8 * t);
    // Each tank burns 0.4 per second, so together they match the 0.8 per second of fuel_total and
    // gw.
    if (key == "fuel1" || key == "fuel2")
        return static_cast<float>(2500.0 - 0.4 * t);
    if (key == "gw")
        return static_cast<float>(62000.0 - 0.8 * t);
    if (key == "payload")
        return 12000.0F;
    if (key == "ap")
        return static_cast<float>(ap_on);
    if (key == "fd")
        return 1.0F;
    if (key == "at_en")
        return 1.0F;
    if (key == "lat_mode")
        return static_cast<float>(t > kTurnEnd ? 2.0 : 1.0);
    if (key == "vert_mode")
        return static_cast<float>(vvi > 0 ? 5.0 : 2.0);
    if (key == "target_alt")
        return static_cast<float>(kCruiseAlt + 500.0);
    if (key == "target_spd")
        return 250.0F;
    if (key == "target_hdg")
        return static_cast<float>(t > kTurnStart ? 180.0 : 90.0);
    if (key == "target_vs")
        return 2400.0F;
    if (key == "ap_current_alt")
        return static_cast<float>(kCruiseAlt + 500.0);
    if (key == "max_spd")
        return 340.0F;
    if (key == "vs0")
        return 110.0F;
    // A substring test, so every key that contains "onground" shares the ground flag; it runs only
    // after all exact matches have missed.
    if (key.find("onground") != std::string_view::npos)
        return on_ground ? 1.0F : 0.0F;
    return family_value(key, t);
}

// Reached only for keys that none of the shared checks matched. Each case answers only its own
// family's keys and then breaks, so another family's key reads 0.
float ScriptedFlight::family_value(std::string_view key, double t) const {
    // The same autopilot rule (engaged after 60 s) and target heading as in scripted(), so shared
    // and family keys agree.
    const double ap_on = t > 60.0 ? 1.0 : 0.0;
    const float target_hdg = t > kTurnStart ? 180.0F : 90.0F;
    switch (family_) {
        case Family::ToLiss:
            if (key == "toliss_target_hdg")
                return target_hdg;
            if (key == "toliss_target_vs")
                return 2400.0F;
            if (key == "toliss_spd_managed" || key == "toliss_hdg_managed")
                return 1.0F;
            if (key == "toliss_ap1")
                return static_cast<float>(ap_on);
            if (key == "toliss_athr")
                return 1.0F;
            break;
        case Family::Zibo:
            if (key == "zibo_target_alt")
                return 8500.0F;
            if (key == "zibo_target_hdg")
                return target_hdg;
            if (key == "zibo_target_spd")
                return 250.0F;
            if (key == "zibo_target_vs")
                return 2400.0F;
            if (key == "zibo_lnav")
                return t > kTurnEnd ? 1.0F : 0.0F;
            if (key == "zibo_hdg_sel")
                return t > kTurnEnd ? 0.0F : 1.0F;
            if (key == "zibo_vnav" || key == "zibo_cmd_a")
                return static_cast<float>(ap_on);
            break;
        case Family::XCrafts:
            if (key == "xc_toc_idx")
                return 3.0F;
            if (key == "xc_tod_idx")
                return 9.0F;
            if (key == "xc_toc_dist")
                return 42.5F;
            if (key == "xc_tod_dist")
                return 180.0F;
            if (key == "xc_toc_alt" || key == "xc_tod_alt")
                return 8500.0F;
            if (key == "xc_hdg_target")
                return target_hdg;
            if (key == "xc_spd_mode")
                return 13.0F;
            if (key == "xc_at_active")
                return 1.0F;
            if (key == "xc_vert_mode")
                return 15.0F;
            if (key == "xc_lat_mode")
                return 22.0F;
            if (key == "xc_alt_target")
                return 8500.0F;
            break;
        case Family::Phenom:
            if (key == "ph_target_spd")
                return 250.0F;
            if (key == "ph_target_hdg")
                return target_hdg;
            if (key == "ph_target_alt")
                return 8500.0F;
            if (key == "ph_target_vs")
                return 2400.0F;
            if (key == "ph_hnav")
                return t > kTurnEnd ? 2.0F : 1.0F;
            break;
        case Family::Q4XP:
            if (key == "q4xp_ap_engaged")
                return static_cast<float>(ap_on);
            break;
        case Family::Generic:
            break;
    }
    return 0.0F;
}

}  // namespace korvane::sim_tool
