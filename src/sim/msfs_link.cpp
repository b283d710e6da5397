/*
 * Bridges Microsoft Flight Simulator through a SimConnect session: it reads the variables named in
 * MSFS_MAPPING into a telemetry object and sends autopilot events and payload and fuel writes
 * back. connect opens the session and resolves names into the handle maps simvars_ and events_.
 * get_data and the writers then use only those handles, plus handles that variable() adds on
 * demand. get_data converts units, derives payload and the autopilot mode texts, and tags the
 * result with the aircraft family. An exception in connect or get_data disconnects, so after a
 * failure nothing is read or sent until connect succeeds again.
 */
#include "sim/msfs_link.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include "core/logger.hpp"
#include "sim/aircraft_data.hpp"

namespace korvane {

namespace {

using nlohmann::ordered_json;

// The client name handed to the library when the session is opened.
constexpr std::string_view CLIENT_NAME = "KorvaneServer";
constexpr std::string_view PAYLOAD_VARIABLE = "PAYLOAD STATION WEIGHT:1";
constexpr std::string_view LEFT_TANK_VARIABLE = "FUEL TANK LEFT MAIN QUANTITY";
constexpr std::string_view RIGHT_TANK_VARIABLE = "FUEL TANK RIGHT MAIN QUANTITY";
// A throttle fraction is multiplied by this before it is sent as an integer event value. For
// example, 0.5 gives 8191.5, which is truncated to 8191.
constexpr double THROTTLE_FULL_SCALE = 16383.0;

// Any nonzero reading of these keys becomes JSON true. "lat_mode" and "vert_mode" are included so
// that add_mode_texts can test them with flag().
const std::set<std::string_view> BOOLEAN_KEYS = {
    "ap",     "fd",     "warn",  "at_en", "anti_ice", "lat_mode", "vert_mode",
    "ap_nav", "ap_apr", "ap_bc", "ap_vs", "ap_flc",   "ap_gs",    "gps_drives_nav"};
// For example, a reading of 50 becomes 0.5 before rounding.
const std::set<std::string_view> PERCENT_KEYS = {"flaps", "sbrake"};
const std::set<std::string_view> POUND_KEYS = {"fuel_total", "fuel1", "fuel2", "gw",
                                               "empty_weight"};

// Rounds half away from zero at the second decimal; for example, 3.14159 becomes 314.159, then
// 314, then 3.14.
double round2(double value) {
    return std::round(value * 100.0) / 100.0;
}

// Classifies each lead byte by its high bits and then requires the right number of 10xxxxxx
// continuation bytes. Lead bytes 0xC0, 0xC1 and anything above 0xF4 are rejected, as is a sequence
// cut off by the end of the text.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // A sequence starting at i needs bytes up to i + extra, so that position must be inside
        // the text.
        if (extra > 0 && i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Bytes that are not UTF-8 become an escaped printable form rather than breaking the JSON text.
std::string printable_form(std::string_view bytes) {
    // For example, the bytes A followed by 0xFF become b'A\xff'. Backslash and the single quote
    // are hex-escaped too, so the quotes around the result stay unambiguous.
    std::string out = "b'";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out += ch;
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    out += "'";
    return out;
}

// The explicit length 7 is needed because the literal starts with a NUL byte, which a plain
// literal-to-string_view conversion would stop at. Trimming removes NUL padding as well as
// whitespace from both ends.
std::string decode_text(const std::string& raw) {
    constexpr std::string_view junk{"\0 \t\r\n\v\f", 7};
    const std::string text = valid_utf8(raw) ? raw : printable_form(raw);
    const auto first = text.find_first_not_of(junk);
    // Text made only of NULs and whitespace, or empty text, becomes an empty string.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(junk);
    return text.substr(first, last - first + 1);
}

// A missing key, or a value that is not a JSON boolean, counts as false. A number 1 stored under
// the key would therefore not count.
bool flag(const ordered_json& data, std::string_view key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// Builds the autopilot annunciator texts from the boolean keys. Lateral priority is approach
// (LOC), then NAV, HDG, BC, and ROL as the fallback. Vertical gives GS only together with
// approach; otherwise it is ALT, VS, FLC, with PIT as the fallback. Magenta appears only for NAV
// driven by GPS. With neither "ap" nor "fd" set, both texts stay empty.
void add_mode_texts(ordered_json& data) {
    std::string lat_text;
    std::string vert_text;
    std::string lat_color = "green";
    if (flag(data, "ap") || flag(data, "fd")) {
        if (flag(data, "ap_apr")) {
            lat_text = "LOC";
            if (flag(data, "ap_gs")) {
                vert_text = "GS";
            }
        } else if (flag(data, "ap_nav")) {
            lat_text = "NAV";
            if (flag(data, "gps_drives_nav")) {
                lat_color = "magenta";
            }
        } else if (flag(data, "lat_mode")) {
            lat_text = "HDG";
        } else if (flag(data, "ap_bc")) {
            lat_text = "BC";
        } else {
            lat_text = "ROL";
        }
        if (vert_text.empty()) {
            if (flag(data, "vert_mode")) {
                vert_text = "ALT";
            } else if (flag(data, "ap_vs")) {
                vert_text = "VS";
            } else if (flag(data, "ap_flc")) {
                vert_text = "FLC";
            } else {
                vert_text = "PIT";
            }
        }
    }
    // All six keys are written on every call, even when blank, so a consumer never sees a mode
    // text left over from an earlier message.
    data["lat_mode_text"] = lat_text;
    data["vert_mode_text"] = vert_text;
    data["spd_mode_text"] = "";
    data["lat_color"] = lat_color;
    data["vert_color"] = "green";
    data["spd_color"] = "green";
}

}  // namespace

// Checks only whether the system SimConnect library can be used; it opens no session.
bool msfs_lib_available() {
    return platform::system_simconnect_library()->available();
}

MsfsHelper::MsfsHelper(std::shared_ptr<platform::SimConnectLibrary> library)
    : library_(std::move(library)) {}

// Without a usable library this returns false before touching any state. Names the simulator does
// not know are skipped rather than treated as errors, so a partial mapping still connects.
bool MsfsHelper::connect() {
    if (!library_ || !library_->available()) {
        return false;
    }
    try {
        // Any earlier session is closed first, so reconnecting never leaves two sessions open.
        disconnect();
        session_ = library_->open(CLIENT_NAME);
        session_->create_request_layer(MSFS_REQUEST_MAX_AGE);
        session_->create_event_layer();
        // The maps are cleared because handles from a previous session must not be reused with the
        // new one.
        simvars_.clear();
        events_.clear();
        for (const auto& [key, name] : MSFS_MAPPING) {
            if (const auto handle = session_->find_variable(name)) {
                simvars_.emplace(std::string(key), *handle);
            }
        }
        for (const auto& [command, event] : MSFS_COMMANDS) {
            if (const auto handle = session_->find_event(event)) {
                events_.emplace(std::string(command), *handle);
            }
        }
        connected_ = true;
        log_line("Connected to MSFS SimConnect");
        return true;
    } catch (const std::exception&) {
        disconnect();
        return false;
    }
}

// With no session this only clears connected_. The handle maps are kept until the next connect
// clears them.
void MsfsHelper::disconnect() {
    if (session_) {
        session_->close();
        session_.reset();
    }
    connected_ = false;
}

// The keys follow MSFS_MAPPING order because ordered_json keeps insertion order. A variable
// without a handle, or one whose read yields nothing, is simply left out of the result.
ordered_json MsfsHelper::get_data() {
    if (!connected_ || !session_) {
        return ordered_json::object();
    }
    try {
        ordered_json data = ordered_json::object();
        std::optional<double> empty_weight_lb;
        for (const auto& [key, name] : MSFS_MAPPING) {
            const auto handle = simvars_.find(key);
            if (handle == simvars_.end()) {
                continue;
            }
            const std::optional<platform::SimValue> value = session_->read_variable(handle->second);
            if (!value) {
                continue;
            }
            if (const auto* text = std::get_if<std::string>(&*value)) {
                data[std::string(key)] = decode_text(*text);
                continue;
            }
            double number = std::get<double>(*value);
            // Empty weight is kept aside in pounds for the payload calculation and never appears
            // in the output.
            if (key == "empty_weight") {
                empty_weight_lb = number;
                continue;
            }
            if (BOOLEAN_KEYS.contains(key)) {
                data[std::string(key)] = number != 0.0;
                continue;
            }
            if (PERCENT_KEYS.contains(key)) {
                number /= 100.0;
            } else if (POUND_KEYS.contains(key)) {
                number *= POUNDS_TO_KG;
            }
            data[std::string(key)] = round2(number);
        }
        // Payload is derived only when gross weight, fuel and empty weight were all read. gw and
        // fuel_total are already in kilograms and rounded at this point.
        const auto gw = data.find("gw");
        const auto fuel = data.find("fuel_total");
        if (gw != data.end() && fuel != data.end() && gw->is_number() && fuel->is_number() &&
            empty_weight_lb) {
            // For example, a gross weight of 60000 kg, a converted empty weight of 40000 kg and
            // 15000 kg of fuel give 5000. With 25000 kg of fuel the result would be -5000, which
            // is clamped to 0.
            data["payload"] = round2(std::max(
                0.0, gw->get<double>() - *empty_weight_lb * POUNDS_TO_KG - fuel->get<double>()));
        }
        add_mode_texts(data);
        const auto icao = data.find("icao");
        // A missing or non-string icao is passed as an empty code, which get_aircraft_data answers
        // with its default family.
        const AircraftTypeInfo info = get_aircraft_data(
            icao != data.end() && icao->is_string() ? icao->get<std::string>() : std::string());
        data["pfd_type"] = info.type;
        data["readable_name"] = info.name;
        // The literal matches PFD_TYPE_GARMIN, so only the Garmin family gets the G1000 layout.
        data["layout"] = info.type == "garmin" ? "G1000" : "GENERIC";
        data["sim_type"] = "msfs";
        return data;
    } catch (const std::exception&) {
        disconnect();
        return ordered_json::object();
    }
}

// Commands whose event was not resolved at connect are ignored. This needs a live session_, which
// every caller checks before calling.
void MsfsHelper::fire(std::string_view command, std::optional<std::int32_t> value) {
    const auto it = events_.find(command);
    if (it == events_.end()) {
        return;
    }
    session_->fire_event(it->second, value);
}

void MsfsHelper::send_command(const std::string& command) {
    if (!connected_ || !session_) {
        return;
    }
    try {
        fire(command, std::nullopt);
    } catch (const std::exception&) {
        // A lost key press is repeated by the user; the next read notices a dead connection.
    }
}

// Types other than the five listed are ignored. Only "thr" is scaled; the other targets are sent
// as given after truncation.
void MsfsHelper::set_simvar(const std::string& type, double value) {
    if (!connected_ || !session_) {
        return;
    }
    static const std::map<std::string, std::string, std::less<>> EVENT_OF_TYPE = {
        {"alt", "set_alt"},
        {"spd", "set_spd"},
        {"hdg", "set_hdg"},
        {"vs", "set_vs"},
        {"thr", "set_thr"}};
    const auto command = EVENT_OF_TYPE.find(type);
    if (command == EVENT_OF_TYPE.end()) {
        return;
    }
    const double scaled = type == "thr" ? value * THROTTLE_FULL_SCALE : value;
    // Truncation of a value outside the event's integer range (or not a number at all) is
    // undefined; such a target is no target.
    if (!std::isfinite(scaled) || scaled < -2147483648.0 || scaled >= 2147483648.0) {
        return;
    }
    try {
        fire(command->second, static_cast<std::int32_t>(std::trunc(scaled)));
    } catch (const std::exception&) {
        // Same as a key press: not confirmed, not retried.
    }
}

// Handles are cached on first use, so each name is resolved once per session. A name the simulator
// does not know throws, and set_payload and set_fuel catch and log that.
platform::SimVarHandle MsfsHelper::variable(const std::string& name) {
    if (const auto it = simvars_.find(name); it != simvars_.end()) {
        return it->second;
    }
    const auto handle = session_->find_variable(name);
    if (!handle) {
        throw std::runtime_error("unknown simulation variable " + name);
    }
    simvars_.emplace(name, *handle);
    return *handle;
}

void MsfsHelper::set_payload(double kilograms) {
    if (!connected_ || !session_) {
        return;
    }
    try {
        // The setter takes kilograms, but the simulator variable is written in pounds.
        session_->write_variable(variable(std::string(PAYLOAD_VARIABLE)), kilograms * KG_TO_POUNDS);
    } catch (const std::exception& e) {
        log_line("Error setting payload: {}", e.what());
    }
}

void MsfsHelper::set_fuel(double kilograms) {
    if (!connected_ || !session_) {
        return;
    }
    try {
        // Half the total goes to each main tank. If the right-tank write fails after the left one
        // succeeded, the left tank keeps its new value.
        const double half = kilograms * KG_TO_POUNDS / 2.0;
        session_->write_variable(variable(std::string(LEFT_TANK_VARIABLE)), half);
        session_->write_variable(variable(std::string(RIGHT_TANK_VARIABLE)), half);
    } catch (const std::exception& e) {
        log_line("Error setting fuel: {}", e.what());
    }
}

}  // namespace korvane
