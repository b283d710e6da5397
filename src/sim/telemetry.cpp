/*
 * Turns a datagram of index/value records into the telemetry JSON text that clients receive.
 * decode_rref_records first sets aircraft-family flags in the shared State from index ranges and
 * fills a fixed-slot TelemetryMessage. apply_family_rules then derives autopilot flags and mode
 * texts for the detected family, keeping status values across datagrams in the State, and
 * apply_remembered_targets refills targets a datagram lacks. handle_rref_datagram runs these steps
 * in that order, stores every message in the State, and serialises through dump_telemetry only
 * when the throttle allows.
 */
#include "sim/telemetry.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "core/logger.hpp"
#include "core/state.hpp"

namespace korvane {
namespace {

using Slot = std::size_t;
using json = nlohmann::json;

// Each constant is the message slot of a named telemetry key, computed at compile time so the
// rules index the message directly.
constexpr Slot S_AP = TelemetryMessage::slot("ap");
constexpr Slot S_FD = TelemetryMessage::slot("fd");
constexpr Slot S_LAT_MODE = TelemetryMessage::slot("lat_mode");
constexpr Slot S_VERT_MODE = TelemetryMessage::slot("vert_mode");
constexpr Slot S_ALT_ARMED = TelemetryMessage::slot("alt_armed");
constexpr Slot S_MAX_SPD = TelemetryMessage::slot("max_spd");
constexpr Slot S_TARGET_SPD = TelemetryMessage::slot("target_spd");
constexpr Slot S_TARGET_HDG = TelemetryMessage::slot("target_hdg");
constexpr Slot S_TARGET_ALT = TelemetryMessage::slot("target_alt");
constexpr Slot S_TARGET_VS = TelemetryMessage::slot("target_vs");
constexpr Slot S_XC_HDG_TARGET = TelemetryMessage::slot("xc_hdg_target");
constexpr Slot S_XC_ALT_TARGET = TelemetryMessage::slot("xc_alt_target");
constexpr Slot S_XC_LAT_MODE = TelemetryMessage::slot("xc_lat_mode");
constexpr Slot S_XC_VERT_MODE = TelemetryMessage::slot("xc_vert_mode");
constexpr Slot S_XC_SPD_MODE = TelemetryMessage::slot("xc_spd_mode");
constexpr Slot S_XC_AT_ACTIVE = TelemetryMessage::slot("xc_at_active");
constexpr Slot S_PH_HNAV = TelemetryMessage::slot("ph_hnav");

// Extra keys have slots after the mapping table rows, which key_of maps back to names through
// EXTRA_KEY_NAMES.
constexpr Slot S_LAT_TEXT = TelemetryMessage::slot(ExtraKey::LatModeText);
constexpr Slot S_VERT_TEXT = TelemetryMessage::slot(ExtraKey::VertModeText);
constexpr Slot S_SPD_TEXT = TelemetryMessage::slot(ExtraKey::SpdModeText);
constexpr Slot S_AUTOTHROTTLE = TelemetryMessage::slot(ExtraKey::Autothrottle);
constexpr Slot S_LAYOUT = TelemetryMessage::slot(ExtraKey::Layout);
constexpr Slot S_SIM_TYPE = TelemetryMessage::slot(ExtraKey::SimType);
constexpr Slot S_LAT_COLOR = TelemetryMessage::slot(ExtraKey::LatColor);
constexpr Slot S_VERT_COLOR = TelemetryMessage::slot(ExtraKey::VertColor);
constexpr Slot S_SPD_COLOR = TelemetryMessage::slot(ExtraKey::SpdColor);

// key_of reads this array at slot minus the mapping table size, so entry n names the n-th slot
// after the table rows.
constexpr std::array<std::string_view, TelemetryMessage::EXTRA_COUNT> EXTRA_KEY_NAMES{
    "lat_mode_text", "vert_mode_text", "spd_mode_text", "autothrottle", "layout",
    "sim_type",      "lat_color",      "vert_color",    "spd_color"};

// One copy rule: when `from` holds a value, copy_present sets `to` to it.
struct SlotCopy {
    Slot from;
    Slot to;
};

// Pairs a message slot with the key its value is stored under in the shared state.
struct Remembered {
    Slot slot;
    const char* name;
};

// Targets every family shares: the last one seen keeps showing when a datagram lacks it.
constexpr std::array<Remembered, 4> REMEMBERED_TARGETS{{{S_TARGET_HDG, "hdg_def"},
                                                        {S_TARGET_ALT, "alt_def"},
                                                        {S_TARGET_SPD, "spd_def"},
                                                        {S_TARGET_VS, "vs_def"}}};

// A Float widens to double, Text is copied into a string, and Absent becomes null.
json to_json_value(const TelemetryValue& v) {
    switch (v.kind) {
        case TelemetryValue::Kind::Float:
            return static_cast<double>(v.f);
        case TelemetryValue::Kind::Double:
            return v.d;
        case TelemetryValue::Kind::Integer:
            return v.i;
        case TelemetryValue::Kind::Boolean:
            return v.b;
        case TelemetryValue::Kind::Text:
            return std::string(v.text);
        case TelemetryValue::Kind::Absent:
            break;
    }
    return nullptr;
}

// Remembered values are numbers or booleans we stored ourselves; anything else (only
// possible if another writer put it there) counts as not remembered.
TelemetryValue from_json_value(const json& j) {
    if (j.is_boolean()) {
        return TelemetryValue::of_bool(j.get<bool>());
    }
    if (j.is_number_integer()) {
        return TelemetryValue::of_int(j.get<std::int64_t>());
    }
    // Unsigned values above the int64 maximum become doubles instead of wrapping, so 2^63 stays a
    // positive number near 9.22e18.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? TelemetryValue::of_double(static_cast<double>(u))
                   : TelemetryValue::of_int(static_cast<std::int64_t>(u));
    }
    if (j.is_number_float()) {
        return TelemetryValue::of_double(j.get<double>());
    }
    return {};
}

// Returns null for non-objects, so a shared state that is still null reads as having no entries.
const json* find_member(const json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Number of a remembered entry (booleans as 0/1), or `fallback` when absent.
double remembered_number(const json& z, const char* name, double fallback) {
    const json* j = find_member(z, name);
    if (j == nullptr) {
        return fallback;
    }
    const TelemetryValue v = from_json_value(*j);
    return v.present() ? v.number() : fallback;
}

// Strings and nulls read as Absent in from_json_value, so such entries fall back like missing
// ones.
bool remembered_truthy(const json& z, const char* name, bool fallback) {
    const json* j = find_member(z, name);
    if (j == nullptr) {
        return fallback;
    }
    const TelemetryValue v = from_json_value(*j);
    return v.present() ? v.truthy() : fallback;
}

// Each copy happens only when its source is present, so a missing source leaves the target slot as
// it was.
void copy_present(TelemetryMessage& m, std::span<const SlotCopy> copies) {
    for (const SlotCopy& c : copies) {
        if (m.has(c.from)) {
            m.set(c.to, m.get(c.from));
        }
    }
}

// Texts passed here are written out by dump_telemetry without escaping, so they must not contain
// quotes or backslashes.
void set_text(TelemetryMessage& m, Slot slot, std::string_view literal) {
    m.set(slot, TelemetryValue::of_text(literal));
}

// A present target is saved to the state; a missing one is restored when the stored entry is a
// number or boolean. For example, after a datagram with target_alt 5000, a datagram without
// target_alt gets 5000 again.
void remember_targets(TelemetryMessage& m, json& z) {
    for (const Remembered& r : REMEMBERED_TARGETS) {
        if (m.has(r.slot)) {
            z[r.name] = to_json_value(m.get(r.slot));
        } else if (const json* j = find_member(z, r.name)) {
            const TelemetryValue v = from_json_value(*j);
            if (v.present()) {
                m.set(r.slot, v);
            }
        }
    }
}

// Copies this family's targets onto the shared target slots and stores each status flag present in
// the datagram. It then derives ap and the mode texts from the stored flags, so a flag missing
// from one datagram keeps its last value.
void zibo_rules(TelemetryMessage& m, State& state) {
    static constexpr std::array<SlotCopy, 4> TARGETS{
        {{TelemetryMessage::slot("zibo_target_spd"), S_TARGET_SPD},
         {TelemetryMessage::slot("zibo_target_hdg"), S_TARGET_HDG},
         {TelemetryMessage::slot("zibo_target_alt"), S_TARGET_ALT},
         {TelemetryMessage::slot("zibo_target_vs"), S_TARGET_VS}}};
    static constexpr std::array<Remembered, 8> STATUS{
        {{TelemetryMessage::slot("zibo_cmd_a"), "cmd_a"},
         {TelemetryMessage::slot("zibo_cmd_b"), "cmd_b"},
         {TelemetryMessage::slot("zibo_lnav"), "lnav"},
         {TelemetryMessage::slot("zibo_vnav"), "vnav"},
         {TelemetryMessage::slot("zibo_hdg_sel"), "hdg_sel"},
         {TelemetryMessage::slot("zibo_lvl_chg"), "lvl_chg"},
         {TelemetryMessage::slot("zibo_vorloc"), "vorloc"},
         {TelemetryMessage::slot("zibo_app"), "app"}}};
    copy_present(m, TARGETS);
    state.ZIBO_STATE.with([&](json& z) {
        for (const Remembered& s : STATUS) {
            if (m.has(s.slot)) {
                z[s.name] = to_json_value(m.get(s.slot));
            }
        }
        // A flag counts as on only when its stored number is exactly 1; booleans read as 0/1, and
        // missing entries read as 0.
        const auto on = [&](const char* name) { return remembered_number(z, name, 0) == 1.0; };
        m.set(S_AP, TelemetryValue::of_bool(on("cmd_a") || on("cmd_b")));
        // The first flag that is on wins: with lnav and vorloc both 1 the text is LNAV, and with
        // none it is ROLL.
        set_text(m, S_LAT_TEXT,
                 on("lnav")      ? "LNAV"
                 : on("hdg_sel") ? "HDG SEL"
                 : on("vorloc")  ? "VOR/LOC"
                 : on("app")     ? "APP"
                                 : "ROLL");
        // app gives GS only when vnav and lvl_chg are both off.
        set_text(m, S_VERT_TEXT,
                 on("vnav")      ? "VNAV"
                 : on("lvl_chg") ? "LVL CHG"
                 : on("app")     ? "GS"
                                 : "PITCH");
    });
}

// Follows the zibo_rules pattern but stores plain numbers in TOLISS_STATE. Every text is set on
// each datagram, defaulting to HDG, SEL and SEL when no flag is stored.
void toliss_rules(TelemetryMessage& m, State& state) {
    static constexpr std::array<SlotCopy, 2> TARGETS{
        {{TelemetryMessage::slot("toliss_target_hdg"), S_TARGET_HDG},
         {TelemetryMessage::slot("toliss_target_vs"), S_TARGET_VS}}};
    static constexpr std::array<Remembered, 6> STATUS{
        {{TelemetryMessage::slot("toliss_spd_managed"), "spd_mgd"},
         {TelemetryMessage::slot("toliss_hdg_managed"), "hdg_mgd"},
         {TelemetryMessage::slot("toliss_alt_managed"), "alt_mgd"},
         {TelemetryMessage::slot("toliss_ap1"), "ap1"},
         {TelemetryMessage::slot("toliss_ap2"), "ap2"},
         {TelemetryMessage::slot("toliss_athr"), "athr"}}};
    copy_present(m, TARGETS);
    state.TOLISS_STATE.with([&](std::map<std::string, double>& t) {
        for (const Remembered& s : STATUS) {
            if (m.has(s.slot)) {
                // number() reads Text and Absent as 0, so every stored flag is numeric.
                t[s.name] = m.get(s.slot).number();
            }
        }
        const auto on = [&](const char* name) {
            const auto it = t.find(name);
            return it != t.end() && it->second == 1.0;
        };
        m.set(S_AP, TelemetryValue::of_bool(on("ap1") || on("ap2")));
        m.set(S_AUTOTHROTTLE, TelemetryValue::of_bool(on("athr")));
        set_text(m, S_LAT_TEXT, on("hdg_mgd") ? "NAV" : "HDG");
        set_text(m, S_VERT_TEXT, on("alt_mgd") ? "MGD" : "SEL");
        set_text(m, S_SPD_TEXT, on("spd_mgd") ? "MGD" : "SEL");
    });
}

// Uses no shared state. The lateral text appears only when ph_hnav is in this datagram (1 gives
// HDG, 2 LNAV, anything else ROL), while the vertical text is always ALT.
void phenom_rules(TelemetryMessage& m) {
    static constexpr std::array<SlotCopy, 4> TARGETS{
        {{TelemetryMessage::slot("ph_target_spd"), S_TARGET_SPD},
         {TelemetryMessage::slot("ph_target_hdg"), S_TARGET_HDG},
         {TelemetryMessage::slot("ph_target_alt"), S_TARGET_ALT},
         {TelemetryMessage::slot("ph_target_vs"), S_TARGET_VS}}};
    copy_present(m, TARGETS);
    if (m.has(S_PH_HNAV)) {
        const double h = m.get(S_PH_HNAV).number();
        set_text(m, S_LAT_TEXT, h == 1.0 ? "HDG" : h == 2.0 ? "LNAV" : "ROL");
    }
    set_text(m, S_VERT_TEXT, "ALT");
}

// Prefers this family's altitude target and replaces lat_mode and vert_mode with the remembered
// raw mode numbers. It then derives texts from those numbers. A mode never seen counts as 0.
void xcrafts_rules(TelemetryMessage& m, State& state) {
    // The heading bug reads 0 on some panels while the generic target is already set; the
    // generic value is the better one then.
    if (m.has(S_XC_HDG_TARGET) && m.has(S_TARGET_HDG) &&
        std::fabs(m.get(S_XC_HDG_TARGET).number()) < 0.1 &&
        std::fabs(m.get(S_TARGET_HDG).number()) > 0.1) {
        m.erase(S_XC_HDG_TARGET);
    }
    if (m.has(S_XC_ALT_TARGET)) {
        m.set(S_TARGET_ALT, m.get(S_XC_ALT_TARGET));
    }
    // The datagram's own lat_mode and vert_mode are dropped; the remembered family modes replace
    // them below.
    m.erase(S_LAT_MODE);
    m.erase(S_VERT_MODE);
    state.ZIBO_STATE.with([&](json& z) {
        static constexpr std::array<Remembered, 3> MODES{{{S_XC_LAT_MODE, "xc_lat_def"},
                                                          {S_XC_VERT_MODE, "xc_vert_def"},
                                                          {S_XC_SPD_MODE, "xc_spd_def"}}};
        for (const Remembered& r : MODES) {
            if (m.has(r.slot)) {
                z[r.name] = to_json_value(m.get(r.slot));
            }
        }
        if (m.has(S_XC_AT_ACTIVE)) {
            // Stored as a boolean from an exact comparison, so 1 gives true and 0.5 gives false.
            z["xc_at_def"] = m.get(S_XC_AT_ACTIVE).number() == 1.0;
        }
        // Missing or non-numeric entries read as integer 0, so the two mode slots are always set
        // below.
        const auto mode = [&](const char* name) {
            const json* j = find_member(z, name);
            const TelemetryValue v = j != nullptr ? from_json_value(*j) : TelemetryValue{};
            return v.present() ? v : TelemetryValue::of_int(0);
        };
        const TelemetryValue lat = mode("xc_lat_def");
        const TelemetryValue vert = mode("xc_vert_def");
        const double l = lat.number();
        const double v = vert.number();
        const double s = mode("xc_spd_def").number();
        // Unlisted positive values give ROL, while 0 or a negative value leaves no lateral text.
        if (l == 22.0) {
            set_text(m, S_LAT_TEXT, "LNAV");
        } else if (l > 0.0) {
            set_text(m, S_LAT_TEXT, "ROL");
        }
        m.set(S_LAT_MODE, lat);
        // 15 gives PTH, 16 gives ALT, and any other positive value gives PIT.
        if (v == 15.0) {
            set_text(m, S_VERT_TEXT, "PTH");
        } else if (v == 16.0) {
            set_text(m, S_VERT_TEXT, "ALT");
        } else if (v > 0.0) {
            set_text(m, S_VERT_TEXT, "PIT");
        }
        m.set(S_VERT_MODE, vert);
        // A speed text appears only for the four listed values; any other value leaves it unset.
        if (s == 13.0) {
            set_text(m, S_SPD_TEXT, "SPDE");
        } else if (s == 10.0) {
            set_text(m, S_SPD_TEXT, "SPD_T");
        } else if (s == 1.0) {
            set_text(m, S_SPD_TEXT, "FMS");
        } else if (s == 2.0) {
            set_text(m, S_SPD_TEXT, "MAN");
        }
        // False until some datagram has carried xc_at_active.
        m.set(S_AUTOTHROTTLE, TelemetryValue::of_bool(remembered_truthy(z, "xc_at_def", false)));
        // These are the keys generic_rules reads as its remembered ap and fd values.
        if (m.has(S_AP)) {
            z["ap_def"] = to_json_value(m.get(S_AP));
        }
        if (m.has(S_FD)) {
            z["fd_def"] = to_json_value(m.get(S_FD));
        }
    });
    // Logged on each datagram that carries max_spd.
    if (m.has(S_MAX_SPD)) {
        log_line("DEBUG: Max Speed: {}", float_text(m.get(S_MAX_SPD).number()));
    }
}

// Maps only the modes present in this datagram; nothing is remembered. Unlisted values fall to ROL
// or PIT, and an absent mode leaves its text unset.
void q4xp_rules(TelemetryMessage& m) {
    if (m.has(S_LAT_MODE)) {
        const double l = m.get(S_LAT_MODE).number();
        set_text(m, S_LAT_TEXT, l == 1.0 ? "HDG" : l == 2.0 ? "LNAV" : l == 3.0 ? "LOC" : "ROL");
    }
    if (m.has(S_VERT_MODE)) {
        const double v = m.get(S_VERT_MODE).number();
        set_text(m, S_VERT_TEXT,
                 v == 1.0   ? "ASEL"
                 : v == 2.0 ? "ALT"
                 : v == 3.0 ? "VS"
                 : v == 9.0 ? "IAS"
                            : "PIT");
    }
}

// Unknown modes give an empty text; for example, 7 gives "".
std::string_view generic_lat_text(double l) {
    if (l == 0.0) {
        return "ROL";
    }
    if (l == 1.0) {
        return "HDG";
    }
    if (l == 2.0) {
        return "LNAV";
    }
    if (l == 3.0) {
        return "LOC";
    }
    if (l == 4.0) {
        return "APP";
    }
    return "";
}

// The vertical texts with and without the armed-altitude suffix, so every text the
// message carries is a literal.
std::string_view generic_vert_text(double v, bool altitude_armed) {
    // Pairs of modes share a text: 1 and 4 give VS, 5 and 9 give FLC. For example, 9 with altitude
    // armed gives FLC ALTS, and an unlisted 6 gives PIT.
    if (v == 1.0 || v == 4.0) {
        return altitude_armed ? "VS ALTS" : "VS";
    }
    if (v == 2.0) {
        return altitude_armed ? "ALT ALTS" : "ALT";
    }
    if (v == 5.0 || v == 9.0) {
        return altitude_armed ? "FLC ALTS" : "FLC";
    }
    return altitude_armed ? "PIT ALTS" : "PIT";
}

// Normalises alt_armed to a boolean, then stores ap, fd, the modes and the targets in the shared
// state. The texts come from this datagram's modes or, when a mode is missing, from the stored
// ones.
void generic_rules(TelemetryMessage& m, State& state) {
    // The family heading target is never sent by these rules.
    m.erase(S_XC_HDG_TARGET);
    if (m.has(S_ALT_ARMED)) {
        m.set(S_ALT_ARMED, TelemetryValue::of_bool(m.get(S_ALT_ARMED).truthy()));
    }
    state.ZIBO_STATE.with([&](json& z) {
        if (m.has(S_AP)) {
            z["ap_def"] = m.get(S_AP).truthy();
        }
        if (m.has(S_FD)) {
            z["fd_def"] = m.get(S_FD).truthy();
        }
        static constexpr std::array<Remembered, 3> MODES{
            {{S_LAT_MODE, "lat_def"}, {S_VERT_MODE, "vert_def"}, {S_ALT_ARMED, "alt_armedl_def"}}};
        for (const Remembered& r : MODES) {
            if (m.has(r.slot)) {
                z[r.name] = to_json_value(m.get(r.slot));
            }
        }
        // The targets are saved or restored here as well, before apply_remembered_targets repeats
        // the step.
        remember_targets(m, z);
        const auto message_truthy = [&](Slot slot) { return m.has(slot) && m.get(slot).truthy(); };
        // Present message values were just stored, so the fallback applies only when no numeric or
        // boolean entry is stored.
        const bool a = remembered_truthy(z, "ap_def", message_truthy(S_AP));
        const bool f = remembered_truthy(z, "fd_def", message_truthy(S_FD));
        const bool armed = remembered_truthy(z, "alt_armedl_def", message_truthy(S_ALT_ARMED));
        const double l =
            m.has(S_LAT_MODE) ? m.get(S_LAT_MODE).number() : remembered_number(z, "lat_def", 0.0);
        const double v = m.has(S_VERT_MODE) ? m.get(S_VERT_MODE).number()
                                            : remembered_number(z, "vert_def", 0.0);
        // With neither autopilot nor flight director on, the texts are set to empty literals
        // rather than erased, so clients still get the keys.
        if (!a && !f) {
            set_text(m, S_LAT_TEXT, "");
            set_text(m, S_VERT_TEXT, "");
            set_text(m, S_SPD_TEXT, "");
            return;
        }
        // The speed text is not set on this path.
        set_text(m, S_LAT_TEXT, generic_lat_text(l));
        set_text(m, S_VERT_TEXT, generic_vert_text(v, armed));
    });
}

// Keys follow the message's insertion order, and ordered_json keeps that order in the output.
template <class Json>
Json to_json_object(const TelemetryMessage& message) {
    Json out = Json::object();
    message.for_each([&](std::string_view key, const TelemetryValue& v) {
        out[std::string(key)] = to_json_value(v);
    });
    return out;
}

// Replaces every non-finite float at any depth with 0.0; integers, strings and booleans pass
// unchanged.
template <class Json>
Json remove_nans_impl(Json value) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.template get<double>())) {
            value = 0.0;
        }
    } else if (value.is_object() || value.is_array()) {
        for (auto& child : value) {
            child = remove_nans_impl(std::move(child));
        }
    }
    return value;
}

// Numbers of the float kinds keep a fraction (2.0, not 2) so clients see the same type
// whatever the value; shortest round-trip digits otherwise.
template <class T>
void append_floating(std::string& out, T value) {
    if (!std::isfinite(value)) {
        out.append("0.0", 3);
        return;
    }
    // Shortest round-trip digits fit easily; formatting into a stack buffer with a compiled
    // format keeps the per-number cost low at 60 datagrams of 111 values a second.
    std::array<char, 48> buffer{};
    char* const end = fmt::format_to(buffer.data(), FMT_COMPILE("{}"), value);
    out.append(buffer.data(), end);
    // Output such as 2 gets ".0" appended, while 1e+20 already has an exponent and is left as it
    // is.
    if (std::none_of(buffer.data(), end, [](char c) { return c == '.' || c == 'e'; })) {
        out.append(".0", 2);
    }
}

// Twenty-four characters hold any int64 with its sign, so to_chars cannot run out of room.
void append_integer(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

}  // namespace

// ---- values and the message -------------------------------------------------------------------

double TelemetryValue::number() const {
    // Text and Absent both read as 0.
    switch (kind) {
        case Kind::Float:
            return f;
        case Kind::Double:
            return d;
        case Kind::Integer:
            return static_cast<double>(i);
        case Kind::Boolean:
            return b ? 1.0 : 0.0;
        case Kind::Text:
        case Kind::Absent:
            break;
    }
    return 0.0;
}

bool TelemetryValue::truthy() const {
    switch (kind) {
        case Kind::Float:
            return f != 0.0F;
        case Kind::Double:
            return d != 0.0;
        case Kind::Integer:
            return i != 0;
        case Kind::Boolean:
            return b;
        case Kind::Text:
            return !text.empty();
        case Kind::Absent:
            break;
    }
    return false;
}

TelemetryValue TelemetryValue::of_float(float v) {
    TelemetryValue out;
    out.kind = Kind::Float;
    out.f = v;
    return out;
}

TelemetryValue TelemetryValue::of_double(double v) {
    TelemetryValue out;
    out.kind = Kind::Double;
    out.d = v;
    return out;
}

TelemetryValue TelemetryValue::of_int(std::int64_t v) {
    TelemetryValue out;
    out.kind = Kind::Integer;
    out.i = v;
    return out;
}

TelemetryValue TelemetryValue::of_bool(bool v) {
    TelemetryValue out;
    out.kind = Kind::Boolean;
    out.b = v;
    return out;
}

TelemetryValue TelemetryValue::of_text(std::string_view literal) {
    TelemetryValue out;
    out.kind = Kind::Text;
    out.text = literal;
    return out;
}

// Converts a raw float reading according to the row's encoding.
TelemetryValue encode_value(Encoding encoding, float value) {
    switch (encoding) {
        case Encoding::Raw:
            return TelemetryValue::of_float(value);
        case Encoding::Int: {
            // A non-finite value has no integer; it stays a float and goes out as 0.0 like
            // every other non-finite number. Huge values saturate instead of overflowing.
            if (!std::isfinite(value)) {
                return TelemetryValue::of_float(value);
            }
            // The limit stays below the int64 maximum of about 9.22e18, so the cast after clamping
            // cannot overflow; for example, 1e20 becomes 9200000000000000000.
            constexpr double LIMIT = 9.2e18;
            const double t = std::trunc(static_cast<double>(value));
            return TelemetryValue::of_int(static_cast<std::int64_t>(std::clamp(t, -LIMIT, LIMIT)));
        }
        case Encoding::Bool:
            // Only values above 0.5 are true, so 0.5 gives false and 0.51 gives true.
            return TelemetryValue::of_bool(value > 0.5F);
        // Rounds to hundredths in double, so 1.236 gives 1.24.
        case Encoding::TwoDp:
            return TelemetryValue::of_double(std::round(static_cast<double>(value) * 100.0) /
                                             100.0);
    }
    return TelemetryValue::of_float(value);
}

std::string_view TelemetryMessage::key_of(std::size_t slot) {
    if (slot < DATAREF_MAPPING.size()) {
        return DATAREF_MAPPING[slot].key;
    }
    return EXTRA_KEY_NAMES[slot - DATAREF_MAPPING.size()];
}

// Setting an Absent value erases the slot. A newly filled slot is appended to order_, so for_each
// visits keys in first-set order, and replacing a present value keeps its position.
void TelemetryMessage::set(std::size_t slot, TelemetryValue value) {
    if (!value.present()) {
        erase(slot);
        return;
    }
    if (!values_[slot].present()) {
        order_[count_++] = static_cast<std::uint8_t>(slot);
    }
    values_[slot] = value;
}

// Shifts the later order entries down by one, keeping the relative order of the rest.
void TelemetryMessage::erase(std::size_t slot) {
    if (!values_[slot].present()) {
        return;
    }
    values_[slot] = TelemetryValue{};
    for (std::size_t n = 0; n < count_; ++n) {
        if (order_[n] == slot) {
            std::copy(order_.begin() + static_cast<std::ptrdiff_t>(n + 1),
                      order_.begin() + static_cast<std::ptrdiff_t>(count_),
                      order_.begin() + static_cast<std::ptrdiff_t>(n));
            --count_;
            return;
        }
    }
}

nlohmann::json remove_nans(nlohmann::json value) {
    return remove_nans_impl(std::move(value));
}

nlohmann::ordered_json remove_nans(nlohmann::ordered_json value) {
    return remove_nans_impl(std::move(value));
}

// Non-finite values keep fmt's text, such as nan or inf, whereas append_floating writes 0.0 for
// them.
std::string float_text(double value) {
    std::string out = fmt::format("{}", value);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) {
        out += ".0";
    }
    return out;
}

// ---- the RREF steps ---------------------------------------------------------------------------

TelemetryMessage decode_rref_records(std::span<const RrefRecord> records, State& state) {
    // Detection flags live in the shared state and stay set for later datagrams. Each range needs
    // a magnitude above a small threshold, so zero readings trigger no detection.
    TelemetryMessage message;
    for (const RrefRecord& record : records) {
        const std::int32_t idx = record.index;
        const double value = record.value;
        const double magnitude = std::fabs(value);
        // Every detection check needs XCRAFTS_DETECTED false, so no other family can be detected
        // once it is set.
        if (idx >= 301 && idx <= 309 && !state.TOLISS_DETECTED && !state.XCRAFTS_DETECTED &&
            magnitude > 0.001) {
            state.TOLISS_DETECTED = true;
            log_line("Toliss Aircraft Detected");
        }
        // This range clears every other family flag, but it fires only while TOLISS_DETECTED is
        // false and needs a larger magnitude of 0.1.
        if (idx >= 201 && idx <= 207 && !state.XCRAFTS_DETECTED && !state.TOLISS_DETECTED &&
            magnitude > 0.1) {
            state.XCRAFTS_DETECTED = true;
            state.TOLISS_DETECTED = false;
            state.ZIBO_DETECTED = false;
            state.PHENOM_DETECTED = false;
            state.Q4XP_DETECTED = false;
            log_line("X-Crafts Aircraft Detected (Trigger ID: {}, Val: {})", idx,
                     float_text(value));
        }
        // Stored for every value, zero included, whatever family is detected.
        if (idx == 208) {
            state.XCRAFTS_STATE.with(
                [&](std::map<std::string, double>& x) { x["hdg_bug"] = value; });
        }
        if (idx >= 401 && idx <= 405 && !state.PHENOM_DETECTED && !state.XCRAFTS_DETECTED &&
            magnitude > 0.001) {
            state.PHENOM_DETECTED = true;
            log_line("Phenom 300 Detected");
        }
        if (idx >= 501 && idx <= 512 && !state.ZIBO_DETECTED && !state.XCRAFTS_DETECTED &&
            magnitude > 0.001) {
            state.ZIBO_DETECTED = true;
            log_line("Zibo/LevelUp 737 Detected");
        }
        if (idx == 601 && !state.Q4XP_DETECTED && !state.XCRAFTS_DETECTED && magnitude > 0.001) {
            state.Q4XP_DETECTED = true;
            log_line("Q4XP (Dash 8) Detected");
        }
        // Records without a mapping row still count for detection but add nothing to the message.
        const std::uint8_t pos = dataref_row_position(idx);
        if (pos != NO_ROW) {
            message.set(pos, encode_value(DATAREF_MAPPING[pos].encoding, record.value));
        }
    }
    return message;
}

// If several flags are set, only the first in this order applies; with none set, the generic rules
// run.
void apply_family_rules(TelemetryMessage& message, State& state) {
    if (state.ZIBO_DETECTED) {
        zibo_rules(message, state);
    } else if (state.TOLISS_DETECTED) {
        toliss_rules(message, state);
    } else if (state.PHENOM_DETECTED) {
        phenom_rules(message);
    } else if (state.XCRAFTS_DETECTED) {
        xcrafts_rules(message, state);
    } else if (state.Q4XP_DETECTED) {
        q4xp_rules(message);
    } else {
        generic_rules(message, state);
    }
}

// Runs after the family rules for every family, so targets a datagram lacks come back from the
// state.
void apply_remembered_targets(TelemetryMessage& message, State& state) {
    state.ZIBO_STATE.with([&](json& z) { remember_targets(message, z); });
}

void set_layout_and_sim_type(TelemetryMessage& message, const State& state) {
    const bool any_family = state.ZIBO_DETECTED || state.TOLISS_DETECTED || state.PHENOM_DETECTED ||
                            state.XCRAFTS_DETECTED || state.Q4XP_DETECTED;
    set_text(message, S_LAYOUT, any_family ? "GENERIC" : "G1000");
    set_text(message, S_SIM_TYPE, "xplane");
}

// A colour is magenta only when xcrafts is true and the slot holds one of the listed texts; every
// other case, including a non-Text slot, is green.
void set_mode_colours(TelemetryMessage& message, bool xcrafts) {
    const auto text_in = [&](Slot slot, std::initializer_list<std::string_view> texts) {
        const TelemetryValue& v = message.get(slot);
        if (v.kind != TelemetryValue::Kind::Text) {
            return false;
        }
        for (const std::string_view t : texts) {
            if (v.text == t) {
                return true;
            }
        }
        return false;
    };
    constexpr std::string_view GREEN = "green";
    constexpr std::string_view MAGENTA = "magenta";
    const bool lat = xcrafts && text_in(S_LAT_TEXT, {"LNAV", "LOC", "FMS", "NAV"});
    const bool vert = xcrafts && text_in(S_VERT_TEXT, {"FLCH", "ALT", "VNAV", "GP", "PTH", "SPDE"});
    const bool spd = xcrafts && text_in(S_SPD_TEXT, {"SPDE", "FMS", "MAN", "SPD_T"});
    set_text(message, S_LAT_COLOR, lat ? MAGENTA : GREEN);
    set_text(message, S_VERT_COLOR, vert ? MAGENTA : GREEN);
    set_text(message, S_SPD_COLOR, spd ? MAGENTA : GREEN);
}

// Keeps the same key order that dump_telemetry writes.
nlohmann::ordered_json to_json(const TelemetryMessage& message) {
    return to_json_object<nlohmann::ordered_json>(message);
}

// Clearing keeps the buffer's capacity, so a reused string avoids reallocating on each datagram.
void dump_telemetry(const TelemetryMessage& message, std::string& out) {
    out.clear();
    out.push_back('{');
    bool first = true;
    message.for_each([&](std::string_view key, const TelemetryValue& v) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        // Keys are table identifiers and texts are our own literals: nothing to escape.
        out.push_back('"');
        out.append(key);
        out.append("\":");
        switch (v.kind) {
            case TelemetryValue::Kind::Float:
                append_floating(out, v.f);
                break;
            case TelemetryValue::Kind::Double:
                append_floating(out, v.d);
                break;
            case TelemetryValue::Kind::Integer:
                append_integer(out, v.i);
                break;
            case TelemetryValue::Kind::Boolean:
                out.append(v.b ? "true" : "false");
                break;
            case TelemetryValue::Kind::Text:
                out.push_back('"');
                out.append(v.text);
                out.push_back('"');
                break;
            case TelemetryValue::Kind::Absent:
                out.append("null");
                break;
        }
    });
    out.push_back('}');
}

// Reserves 4096 bytes up front so a typical message is written without regrowing the string.
std::string dump_telemetry(const TelemetryMessage& message) {
    std::string out;
    out.reserve(4096);
    dump_telemetry(message, out);
    return out;
}

// ---- throttle and the whole datagram ------------------------------------------------------------

TelemetryThrottle::TelemetryThrottle(Clock clock, double interval)
    : clock_(std::move(clock)), interval_(interval) {}

bool TelemetryThrottle::try_acquire() {
    return try_acquire(clock_());
}

bool TelemetryThrottle::try_acquire(double now) {
    // Acquires only when strictly more than the interval has passed, and the first call always
    // acquires. With interval 0.5, calls at 10.0, 10.5 and 10.75 give true, false and true.
    if (last_ && !(now - *last_ > interval_)) {
        return false;
    }
    last_ = now;
    return true;
}

std::optional<std::string> handle_rref_datagram(std::span<const RrefRecord> records, State& state,
                                                TelemetryThrottle& throttle) {
    // The packet time is recorded before decoding, so it updates even when the datagram yields no
    // message.
    const double now = throttle.now();
    state.LAST_RREF_PACKET_TIME = now;
    TelemetryMessage message = decode_rref_records(records, state);
    apply_family_rules(message, state);
    apply_remembered_targets(message, state);
    if (message.empty()) {
        return std::nullopt;
    }
    set_layout_and_sim_type(message, state);
    // Stored before the throttle check, so the state copy follows every datagram while the
    // returned text is rate limited. This copy has no mode colours, which are added only to
    // messages that are sent.
    state.LAST_XPLANE_DATA.set(to_json_object<nlohmann::json>(message));
    if (!throttle.try_acquire(now)) {
        return std::nullopt;
    }
    set_mode_colours(message, state.XCRAFTS_DETECTED);
    return dump_telemetry(message);
}

// Only rows with index 108 count, and a later matching row overwrites the fields of an earlier
// one. Without such a row the result is nullopt.
std::optional<nlohmann::ordered_json> flight_director_message(std::span<const DataRow> rows,
                                                              const State& state) {
    constexpr std::int32_t FLIGHT_DIRECTOR_ROW = 108;
    std::optional<nlohmann::ordered_json> message;
    for (const DataRow& row : rows) {
        if (row.index != FLIGHT_DIRECTOR_ROW) {
            continue;
        }
        if (!message) {
            message = nlohmann::ordered_json::object();
        }
        (*message)["fd"] = row.values[0] > 0.5F;
        (*message)["fd_pitch"] = static_cast<double>(row.values[2]);
        (*message)["fd_roll"] = static_cast<double>(row.values[3]);
    }
    if (message) {
        // The layout here looks only at ZIBO_DETECTED and TOLISS_DETECTED, unlike
        // set_layout_and_sim_type, which checks all five flags.
        const bool generic = state.ZIBO_DETECTED || state.TOLISS_DETECTED;
        (*message)["layout"] = generic ? "GENERIC" : "G1000";
    }
    return message;
}

}  // namespace korvane
