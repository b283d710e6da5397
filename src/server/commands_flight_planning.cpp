/*
 * Registers the flight-planning command handlers on the server's dispatcher and holds the helpers
 * that edit the load manager's settings file. Handlers read their arguments with the
 * command_values converters, so a bad value throws out of the handler; none of them reply.
 * slm_import_simbrief hands the file edit to the server pool through run_blocking. Only when the
 * file changed does it ask for a script reload and wait, and then it sends the import command. The
 * other handlers send datarefs or commands at once through an XPlaneSender copied into each
 * lambda.
 */
#include "server/commands_flight_planning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/async.hpp"
#include "core/constants.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "server/command_values.hpp"
#include "server/commands_simulator.hpp"
#include "server/server.hpp"
#include "sim/msfs_link.hpp"
#include "sim/telemetry.hpp"
#include "sim/xplane_utils.hpp"

namespace korvane {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view SIMBRIEF_KEY = "simbrief_id=";
constexpr std::size_t SIMBRIEF_ID_MAX = 20;
constexpr std::size_t IDENTITY_TEXT_MAX = 100;

// slm_set_vals writes the load figures to these generic datarefs and to the load manager's own
// total datarefs, all six before the import command.
constexpr std::string_view PAX_DATAREF = "sim/cockpit2/generic/generic_ints[0]";
constexpr std::string_view CARGO_DATAREF = "sim/cockpit2/generic/generic_ints[1]";
constexpr std::string_view FUEL_DATAREF = "sim/cockpit2/generic/generic_floats[7]";
constexpr std::string_view PAX_TOTAL_DATAREF = "FlyWithLua/SimLoadManager/pax_total";
constexpr std::string_view CARGO_TOTAL_DATAREF = "FlyWithLua/SimLoadManager/cargo_total";
constexpr std::string_view FUEL_TOTAL_DATAREF = "FlyWithLua/SimLoadManager/fuel_total";

std::string strip(std::string_view text) {
    return std::string(trim_space(text));
}

std::string without_spaces(std::string_view line) {
    std::string out;
    std::copy_if(line.begin(), line.end(), std::back_inserter(out),
                 [](char c) { return c != ' '; });
    // Only ' ' is removed here; strip then trims tabs and the trailing "\r\n", so "simbrief_id =
    // 42\r\n" compares as "simbrief_id=42".
    return strip(out);
}

// Lines with their line breaks, like a text file read line by line.
std::vector<std::string> split_lines(const std::string& text) {
    // Each piece keeps its '\n', so joining the pieces gives the text back byte for byte: "a\nb"
    // becomes "a\n" and "b", and empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Empty text is refused, as are signs, spaces and dots, so strtod later reads every character as
// part of the number.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path simload_settings_path(const fs::path& xplane_folder) {
    return xplane_folder / "Resources" / "plugins" / "FlyWithLua" / "Modules" /
           SIMLOAD_SETTINGS_FILE;
}

// Example with max_chars 2 and "héllo": h counts 1, é's lead byte counts 2, its continuation byte
// is skipped, and the first l meets the limit, so "hé" (three bytes) is returned.
std::string clip_identity(std::string_view text, std::size_t max_chars) {
    const std::string stripped = strip(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        // Count lead bytes only, so a multi-byte character is never cut in half.
        if ((static_cast<unsigned char>(stripped[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) {
                return stripped.substr(0, i);
            }
            ++chars;
        }
    }
    return stripped;
}

bool write_simbrief_id_setting(const fs::path& settings_path, const std::string& id) {
    // Checked before any disk access, so an id with a line break never reaches the file.
    if (has_control_characters(id)) {
        throw std::invalid_argument("the SimBrief id holds a line break or control character");
    }
    const std::string target = std::string(SIMBRIEF_KEY) + id;
    log_line("DEBUG SLM: Target path: {}", settings_path.string());
    std::vector<std::string> lines;
    std::error_code ec;
    // An error from exists leaves the result false, so an unreachable file is handled as missing
    // and a new one is written.
    if (fs::exists(settings_path, ec)) {
        const auto text = read_file(settings_path);
        if (!text) {
            throw std::runtime_error("cannot read " + settings_path.string());
        }
        lines = split_lines(*text);
        log_line("DEBUG SLM: Read {} lines from existing file.", lines.size());
        for (const std::string& line : lines) {
            // An exact match on any line ends the call with false and no write, even when other
            // simbrief_id lines hold different ids.
            if (without_spaces(line) == target) {
                log_line("DEBUG SLM: ID {} already set in file. Skipping write.", id);
                return false;
            }
        }
    } else {
        log_line("DEBUG SLM: File does not exist, creating new.");
    }

    bool replaced = false;
    for (std::string& line : lines) {
        // Every line starting with the key is rewritten, so duplicates all end up with the new id,
        // each with a plain '\n' whatever ending it had before.
        if (without_spaces(line).starts_with(SIMBRIEF_KEY)) {
            log_line("DEBUG SLM: Found existing key: {} -> Replacing.", strip(line));
            line = target + "\n";
            replaced = true;
        }
    }
    if (!replaced) {
        log_line("DEBUG SLM: Key not found, appending.");
        // Without this step the appended setting would run on from a last line that had no line
        // break.
        if (!lines.empty() && !lines.back().ends_with('\n')) {
            lines.back() += '\n';
        }
        lines.push_back(target + "\n");
    }
    log_line("DEBUG SLM: Writing {} lines. Target line: {}", lines.size(), target);
    std::string content;
    for (const std::string& line : lines) {
        content += line;
    }
    write_file_atomically(settings_path, content);
    log_line("DEBUG SLM: Successfully wrote to {}", settings_path.string());

    // The read-back only logs the simbrief_id lines; it does not change the result.
    if (const auto back = read_file(settings_path)) {
        for (const std::string& line : split_lines(*back)) {
            if (line.find("simbrief_id") != std::string::npos) {
                log_line("DEBUG SLM: READ_BACK verification: {}", strip(line));
            }
        }
    }
    return true;
}

void register_flight_planning_commands(Server& server) {
    auto& h = server.dispatcher().COMMAND_HANDLERS;
    // Copied into each lambda that captures it, whereas lambdas capturing `server` by reference
    // need the server to outlive its dispatcher.
    const XPlaneSender xp{server.state(), server.config().xplane_destinations};

    h["set_simbrief_id"] = [&server](const json& msg, const ClientPtr&,
                                     CommandContext&) -> asio::awaitable<void> {
        State& state = server.state();
        // Each identity member is updated only when present; a null member becomes empty text and
        // clears the stored value.
        if (const json* v = member(msg, "simbrief_id")) {
            state.SIMBRIEF_ID.set(clip_identity(to_text(*v), SIMBRIEF_ID_MAX));
        }
        if (const json* v = member(msg, "captain_name")) {
            state.CAPTAIN_NAME.set(clip_identity(to_text(*v), IDENTITY_TEXT_MAX));
        }
        if (const json* v = member(msg, "company")) {
            state.COMPANY.set(clip_identity(to_text(*v), IDENTITY_TEXT_MAX));
        }
        log_line("[Multiplayer] Identity Updated - ID: {}, Name: {}, Company: {}",
                 state.SIMBRIEF_ID.copy(), state.CAPTAIN_NAME.copy(), state.COMPANY.copy());
        co_return;
    };

    h["msfs_set_load"] = [&server](const json& msg, const ClientPtr&,
                                   CommandContext&) -> asio::awaitable<void> {
        const json* pax = member(msg, "pax");
        const json* cargo = member(msg, "cargo");
        // Both pax and cargo are required; fuel is optional and counts as 0 when absent.
        if (pax == nullptr || cargo == nullptr) {
            co_return;
        }
        const auto helper = server.state().MSFS_HELPER.copy();
        // Returning before any conversion means bad values raise no error while the helper is
        // missing or disconnected.
        if (!helper || !helper->connected()) {
            co_return;
        }
        const double cargo_kg = to_number(*cargo);
        const json* fuel = member(msg, "fuel");
        const double fuel_kg = fuel == nullptr ? 0.0 : to_number(*fuel);
        // For example, 150 passengers and 2000 kg of cargo give 150 * 80 + 2000 = 14000 kg of
        // payload.
        const double payload = to_number(*pax) * KG_PER_PASSENGER + cargo_kg;
        helper->set_payload(payload);
        helper->set_fuel(fuel_kg);
    };

    h["slm_set_vals"] = [xp](const json& msg, const ClientPtr&,
                             CommandContext&) -> asio::awaitable<void> {
        const json* pax_v = member(msg, "pax");
        const json* cargo_v = member(msg, "cargo");
        const json* fuel_v = member(msg, "fuel");
        if (pax_v == nullptr || cargo_v == nullptr || fuel_v == nullptr) {
            co_return;
        }
        // pax goes through to_integer, so the number 12.7 becomes 12 but the text "12.5" throws;
        // cargo and fuel may be fractional.
        const auto pax = static_cast<double>(to_integer(*pax_v));
        const double cargo = to_number(*cargo_v);
        const double fuel = to_number(*fuel_v);
        if (xp.state.DEBUG_MODE) {
            log_line(
                "DEBUG SLM: Sending SimBrief Defaults to X-Plane -> Pax: {}, Cargo: {}, Fuel: {}",
                to_integer(*pax_v), float_text(cargo), float_text(fuel));
        }
        xp.dataref(PAX_DATAREF, pax);
        // The generic cargo dataref gets the truncated figure; the cargo total below gets the
        // exact one.
        xp.dataref(CARGO_DATAREF, std::trunc(cargo));
        xp.dataref(FUEL_DATAREF, fuel);
        xp.dataref(PAX_TOTAL_DATAREF, pax);
        xp.dataref(CARGO_TOTAL_DATAREF, cargo);
        xp.dataref(FUEL_TOTAL_DATAREF, fuel);
        // Sent last, after all six datarefs.
        xp.command(simload_command("slm_import_simbrief"));
    };

    h["slm_import_simbrief"] = [&server, xp](const json& msg, const ClientPtr&,
                                             CommandContext&) -> asio::awaitable<void> {
        log_line("DEBUG: Client requested SimBrief Import");
        // Without a simbrief_id the settings file is left alone, and only the import command is
        // sent.
        if (const json* id_v = member(msg, "simbrief_id")) {
            const std::string id = to_text(*id_v);
            log_line("DEBUG SLM: Received user ID {} to sync.", id);
            // The folder lookup may scan processes and the edit touches the disk.
            // A named callable: GCC 12 destroys a temporary's captures twice across co_await.
            auto edit = [&server, id]() -> std::optional<bool> {
                try {
                    XPlaneLocator locator(server.state(), server.settings());
                    const fs::path folder = locator.resolve_xplane_path();
                    if (folder.empty()) {
                        log_line("DEBUG SLM: Could not resolve X-Plane path to write settings.");
                        return std::nullopt;
                    }
                    return write_simbrief_id_setting(simload_settings_path(folder), id);
                } catch (const std::exception& e) {
                    log_line("DEBUG SLM: Error writing settings file: {}", e.what());
                    return std::nullopt;
                }
            };
            // nullopt (no folder found, or an exception) and false (id already set) both skip the
            // reload and the wait; only true triggers them.
            const std::optional<bool> changed =
                co_await run_blocking(server.pool(), std::move(edit));
            if (changed.value_or(false)) {
                log_line("DEBUG SLM: Config changed. Reloading Lua Scripts...");
                xp.command(FLYWITHLUA_RELOAD_COMMAND);
                // SimLoad Manager restarts with the new id before the import reaches it.
                co_await server.sleep(server.config().simload_reload_wait);
            }
        }
        if (xp.state.DEBUG_MODE) {
            log_line("DEBUG SLM: Sending Import Command...");
        }
        xp.command(simload_command("slm_import_simbrief"));
    };

    h["send_to_atc"] = [xp](const json& msg, const ClientPtr&,
                            CommandContext&) -> asio::awaitable<void> {
        const json* id_v = member(msg, "simbrief_id");
        if (id_v == nullptr) {
            co_return;
        }
        const std::string id = to_text(*id_v);
        if (!all_digits(id)) {
            log_line("DEBUG: Invalid SimBrief ID: {}", id);
            co_return;
        }
        log_line("DEBUG: Sending SimBrief ID {} to X-Plane Plugin", id);
        // Because of the digits-only check above, strtod reads the whole id as the dataref's
        // number.
        xp.dataref(BRIDGE_SIMBRIEF_ID_DATAREF, std::strtod(id.c_str(), nullptr));
        xp.command(BRIDGE_SIMBRIEF_LOAD_COMMAND);
    };
}

}  // namespace korvane
