/*
 * Picks how a telemetry key's float is encoded by trying four rules in a fixed order: exact
 * membership in RAW_KEYS, then exact membership in INT_KEYS, then a substring match against
 * BOOL_FRAGMENTS unless the key is in NOT_BOOL_KEYS, and two decimals when nothing matches. The
 * order decides overlapping cases. "ap_current_alt" contains the fragment "ap" but is found in
 * RAW_KEYS first. "zibo_app" and "toliss_ap1" also contain "ap" but are caught by INT_KEYS before
 * the fragment scan. The header's table states each row's encoding itself; this rule lets a row be
 * checked against it.
 */
#include "sim/dataref_mapping.hpp"

#include <algorithm>

namespace korvane {
namespace {

// Values that are meaningful with every bit the simulator gives (positions, weights,
// targets); "toliss_target_spd" and "toliss_target_alt" have no row yet but are raw too.
constexpr std::array<std::string_view, 36> RAW_KEYS{"lat",
                                                    "lon",
                                                    "gs",
                                                    "mach",
                                                    "flaps",
                                                    "gear",
                                                    "sbrake",
                                                    "n1",
                                                    "n1_2",
                                                    "fuel_total",
                                                    "fuel1",
                                                    "fuel2",
                                                    "gw",
                                                    "payload",
                                                    "target_alt",
                                                    "target_spd",
                                                    "ap_current_alt",
                                                    "target_vs",
                                                    "xc_toc_dist",
                                                    "xc_tod_dist",
                                                    "xc_toc_alt",
                                                    "xc_tod_alt",
                                                    "xc_hdg_target",
                                                    "xc_alt_target",
                                                    "toliss_target_hdg",
                                                    "toliss_target_vs",
                                                    "toliss_target_spd",
                                                    "toliss_target_alt",
                                                    "ph_target_spd",
                                                    "ph_target_hdg",
                                                    "ph_target_alt",
                                                    "ph_target_vs",
                                                    "zibo_target_alt",
                                                    "zibo_target_hdg",
                                                    "zibo_target_spd",
                                                    "zibo_target_vs"};

// Enumerations and whole-number readouts: mode numbers, status switches, feet and fpm.
constexpr std::array<std::string_view, 24> INT_KEYS{"alt",
                                                    "vvi",
                                                    "xc_toc_idx",
                                                    "xc_tod_idx",
                                                    "xc_tod_alert",
                                                    "xc_spd_mode",
                                                    "xc_at_active",
                                                    "xc_vert_mode",
                                                    "xc_lat_mode",
                                                    "toliss_spd_managed",
                                                    "toliss_hdg_managed",
                                                    "toliss_alt_managed",
                                                    "toliss_ap1",
                                                    "toliss_ap2",
                                                    "toliss_athr",
                                                    "ph_hnav",
                                                    "zibo_lnav",
                                                    "zibo_vnav",
                                                    "zibo_lvl_chg",
                                                    "zibo_hdg_sel",
                                                    "zibo_cmd_a",
                                                    "zibo_cmd_b",
                                                    "zibo_app",
                                                    "zibo_vorloc"};

// These are matched as substrings anywhere in the key, not as whole keys. So "xp_onground" becomes
// Bool through "onground", and "q4xp_ap_engaged" would match "ap" even if it were not listed
// whole.
constexpr std::array<std::string_view, 8> BOOL_FRAGMENTS{
    "ap", "fd", "warn", "at_en", "ice_det", "anti_ice", "q4xp_ap_engaged", "onground"};

// Exceptions to the fragment scan for keys that contain a boolean fragment but carry continuous
// values. Without this list "fd_pitch" and "fd_roll" would match "fd" and become true/false
// instead of two-decimal angles.
constexpr std::array<std::string_view, 3> NOT_BOOL_KEYS{"fd_pitch", "fd_roll", "ap_current_alt"};

// Exact comparison of string contents by linear search. The lists hold 36, 24 and 3 entries, so a
// plain scan is enough.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// Worked cases: "lat" gives Raw (first list), "alt" gives Int (second list), "warn" gives Bool
// (fragment), "fd_roll" gives TwoDp (excluded from the fragment scan), and "spd" gives TwoDp (no
// rule). An empty key is in no list and contains no fragment, so it also gives TwoDp.
Encoding encoding_for_key(std::string_view key) {
    if (listed(RAW_KEYS, key)) {
        return Encoding::Raw;
    }
    // Reached only for keys not already raw, so a key listed in both arrays would be Raw.
    if (listed(INT_KEYS, key)) {
        return Encoding::Int;
    }
    // The exclusion only skips the boolean scan, so an excluded key still falls through to TwoDp
    // below.
    if (!listed(NOT_BOOL_KEYS, key)) {
        for (const std::string_view fragment : BOOL_FRAGMENTS) {
            // find() reports a hit at any position, so "at_en" matches inside a longer key just as
            // it does alone.
            if (key.find(fragment) != std::string_view::npos) {
                return Encoding::Bool;
            }
        }
    }
    // The default for every key no rule claims, including all the load-manager and ground-service
    // keys.
    return Encoding::TwoDp;
}

}  // namespace korvane
