// The bridge plug-in's aircraft datagrams: enrich, record the aircraft, relay.
#include <array>
#include <exception>
#include <string>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/aircraft_data.hpp"
#include "sim/telemetry.hpp"

namespace korvane {
namespace {

using ojson = nlohmann::ordered_json;

// Telemetry the plug-in may echo; clients take these from the RREF telemetry only, so a
// stale copy in the aircraft message must not overwrite them.
constexpr std::array<const char*, 16> RELAY_REMOVED_KEYS{
    "spd",          "alt",   "hdg",  "target_spd",    "target_alt",
    "target_hdg",   "ap",    "fd",   "lat_mode",      "vert_mode",
    "vvi",          "pitch", "roll", "lat_mode_text", "vert_mode_text",
    "spd_mode_text"};

// Deeper nesting than this is no aircraft description; refusing it keeps the recursive
// serialiser far from the stack limit.
constexpr int MAX_NESTING = 128;

// The six ASCII white-space characters, tested directly rather than through a locale;
// is_plugin_info_datagram uses them to skip leading space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    // Each lead byte fixes how many continuation bytes follow and the range allowed for the first
    // of them. Example: E0 needs A0–BF next, which rejects overlong three-byte forms; ED allows
    // only 80–9F, which excludes surrogates; F4 allows only 80–8F, which stops at U+10FFFF.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong two-byte forms. Stray
        // continuation bytes (80–BF) and F5–FF fall through to the rejecting else.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            return false;
        }
        // The lead byte plus `extra` bytes must all be present. Example: E2 with only one byte
        // after it gives end - p = 2 <= 2, so the sequence is rejected.
        if (end - p <= extra) {
            return false;
        }
        if (p[1] < lo || p[1] > hi) {
            return false;
        }
        for (int k = 2; k <= extra; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) {
                return false;
            }
        }
        p += extra + 1;
    }
    return true;
}

// Counts only the depth of brackets outside JSON strings; a backslash hides the next character, so
// \" does not end a string. Whether the brackets balance is left to the parser.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // With a limit of 128, the 129th open bracket returns false before the parser sees the
            // text.
            if (++depth > limit) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// A text member: the default when absent, nothing when present with another kind.
std::optional<std::string> text_member(const ojson& object, const char* name,
                                       const char* fallback) {
    // An absent member yields the fallback, while a member of another kind yields nullopt.
    // Example: "name": 5 makes handle_plugin_info drop the whole datagram, but a missing name
    // becomes "Unknown".
    const auto it = object.find(name);
    if (it == object.end()) {
        return std::string(fallback);
    }
    if (!it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Only a–z change; bytes of non-ASCII characters pass through untouched.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Letters include every non-ASCII character, so names in other scripts keep their bytes.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

// Each run of non-word bytes becomes a single '_'. Example: "A  B-C" gives "A_B_C". A '_' that is
// already in the text does not start a run, so doubles can remain; aircraft_db_key collapses them
// afterwards.
void append_sanitised(std::string& out, std::string_view part) {
    bool in_run = false;
    for (const char c : part) {
        if (is_word_byte(static_cast<unsigned char>(c))) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
}

void clear_family_flags(State& state) {
    state.TOLISS_DETECTED = false;
    state.XCRAFTS_DETECTED = false;
    state.ZIBO_DETECTED = false;
    state.Q4XP_DETECTED = false;
    state.PHENOM_DETECTED = false;
}

// The name of the last reported aircraft as log text; "None" before the first report.
std::string previous_name_text(const nlohmann::json& name) {
    if (name.is_string()) {
        return name.get<std::string>();
    }
    if (name.is_null()) {
        return "None";
    }
    return name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The first non-space character decides. An empty or all-space datagram gives false.
bool is_plugin_info_datagram(std::string_view datagram) {
    for (const char c : datagram) {
        if (!is_space(c)) {
            return c == '{';
        }
    }
    return false;
}

// Example: author " Foo Sims " and icao "B738" join to "_Foo_Sims__B738", which becomes
// "Foo_Sims_B738". Emptiness is tested before sanitising, so an all-space author still yields
// "B738".
std::string aircraft_db_key(std::string_view author, std::string_view icao) {
    if (author.empty() || icao.empty()) {
        return {};
    }
    std::string joined;
    joined.reserve(author.size() + icao.size() + 1);
    append_sanitised(joined, author);
    joined.push_back('_');
    append_sanitised(joined, icao);
    std::string key;
    key.reserve(joined.size());
    for (const char c : joined) {
        if (c == '_' && (key.empty() || key.back() == '_')) {
            continue;  // collapses runs and drops the leading ones
        }
        key.push_back(c);
    }
    while (!key.empty() && key.back() == '_') {
        key.pop_back();
    }
    return key;
}

// Both tests are case-sensitive; the caller passes the upper-cased ICAO code. Example: name
// "Embraer E190" matches through "E190".
bool is_xcrafts_ejet(std::string_view icao, std::string_view name) {
    if (icao.starts_with("E1")) {
        return true;
    }
    for (const std::string_view model : {"E-Jets", "E170", "E175", "E190", "E195"}) {
        if (name.find(model) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::optional<PluginInfoOutcome> handle_plugin_info(std::string_view datagram, State& state,
                                                    const PluginInfoHooks& hooks) {
    // Both checks run before parsing, so a rejected datagram returns before any state is touched.
    if (!is_valid_utf8(datagram) || !nesting_within(datagram, MAX_NESTING)) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON parses to a discarded value, which is not an object and is
    // refused below.
    ojson data = ojson::parse(datagram, nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) {
        return std::nullopt;
    }

    PluginInfoOutcome outcome;
    bool ejet = false;
    // An object without "aircraft" skips all aircraft handling: it is only stripped and relayed,
    // and `ejet` stays false.
    const auto aircraft_it = data.find("aircraft");
    if (aircraft_it != data.end()) {
        ojson& aircraft = *aircraft_it;
        if (!aircraft.is_object()) {
            return std::nullopt;
        }
        // All three members are read before any state is written, so a member of the wrong kind
        // leaves the state unchanged.
        const auto name = text_member(aircraft, "name", "Unknown");
        const auto raw_icao = text_member(aircraft, "icao", "");
        const auto author = text_member(aircraft, "author", "");
        if (!name || !raw_icao || !author) {
            return std::nullopt;
        }
        const std::string icao = ascii_upper(*raw_icao);
        const std::string db_key = aircraft_db_key(*author, icao);
        const AircraftTypeInfo looked_up = get_aircraft_data(icao);
        // `aircraft` refers into `data`, so readable_name and pfd_type end up in the broadcast.
        aircraft["readable_name"] = looked_up.name;
        ejet = is_xcrafts_ejet(icao, *name);

        const nlohmann::json previous_name =
            state.LAST_PLUGIN_INFO.with([](const nlohmann::json& j) {
                const auto it = j.is_object() ? j.find("name") : j.end();
                return it == j.end() ? nlohmann::json() : *it;
            });
        // Anything but an equal string counts as a change, including the null before the first
        // report. A repeated name skips the hooks and keeps the family flags.
        if (!(previous_name.is_string() && previous_name.get<std::string>() == *name)) {
            outcome.aircraft_changed = true;
            AircraftIdentity record{looked_up.type, looked_up.name};
            bool from_database = false;
            // The database type replaces the table type only when it is non-empty. Errors derived
            // from std::exception are logged and the table type is kept.
            if (hooks.layout_type && !db_key.empty()) {
                try {
                    const std::optional<std::string> type = hooks.layout_type(db_key);
                    if (type && !type->empty()) {
                        record.type = *type;
                        from_database = true;
                    }
                } catch (const std::exception& e) {
                    log_line("[DEBUG] DB lookup error: {}", e.what());
                }
            }
            state.CURRENT_AIRCRAFT_DATA.set(record);
            log_line("X-Plane Plugin Connected: {} ({}) -> Type: {}{}",
                     db_key.empty() ? *name : db_key, icao, record.type,
                     from_database ? " (DB: " + record.type + ")" : std::string());
            // The bridge is stopped only when the hook reports it running, but it is reset on
            // every change.
            if (hooks.bridge_running && hooks.bridge_running()) {
                log_line("[DEBUG] Aircraft change detected ({} -> {}). Stopping KVNReceiver...",
                         previous_name_text(previous_name), *name);
                if (hooks.stop_bridge) {
                    hooks.stop_bridge();
                }
            }
            if (hooks.reset_bridge) {
                hooks.reset_bridge();
            }
            // Clearing the flags and the X-Crafts state lets RREF detection start afresh for the
            // new aircraft; the E-Jet rule below may set X-Crafts again straight away.
            clear_family_flags(state);
            state.XCRAFTS_STATE.set({});
        }
        // On an unchanged name this is the record stored at the last change, which may hold a
        // database type. The table type is used only when that record's type is empty.
        std::string pfd_type = state.CURRENT_AIRCRAFT_DATA.copy().type;
        if (pfd_type.empty()) {
            pfd_type = looked_up.type;
        }
        aircraft["pfd_type"] = pfd_type;
        // The stored copy's "name" is what the next datagram is compared against.
        state.LAST_PLUGIN_INFO.set(nlohmann::json(aircraft));
    }

    // X-Crafts becomes the only family flag, and xcrafts_detected is reported only on the
    // transition. The flight plan is attached to every E-Jet datagram.
    if (ejet) {
        if (!state.XCRAFTS_DETECTED) {
            state.XCRAFTS_DETECTED = true;
            state.TOLISS_DETECTED = false;
            state.ZIBO_DETECTED = false;
            state.Q4XP_DETECTED = false;
            state.PHENOM_DETECTED = false;
            outcome.xcrafts_detected = true;
            log_line("X-Crafts Aircraft Detected (via JSON)");
        }
        if (hooks.flight_plan) {
            nlohmann::json plan = hooks.flight_plan();
            if (!plan.is_null() && !plan.empty()) {
                data["flight_plan"] = ojson(plan);
            }
        }
    }

    // Only top-level keys are removed, and keys that are absent are ignored.
    for (const char* key : RELAY_REMOVED_KEYS) {
        data.erase(key);
    }
    // The replace handler turns invalid UTF-8 in string values into U+FFFD instead of throwing.
    outcome.broadcast = data.dump(-1, ' ', false, ojson::error_handler_t::replace);
    return outcome;
}

}  // namespace korvane
