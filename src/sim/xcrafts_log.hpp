// Network thread (telemetry reader, for each plug-in info datagram of an X-Crafts E-Jet); the
// text parser is pure and runs on any thread. Failure gives an empty plan, a missing log file
// gives no plan at all; nothing throws.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvane {

class State;

// The flight plan the X-Crafts E-Jets write into "Log_X-Crafts_fplan.txt", as the JSON list the
// clients draw the route from. Entries in file order:
//   waypoint:     {"seq": int, "ident": text, "lat": num, "lon": num, "alt": num,
//                  "len": num (length of the leg ending here, 0.0 when the line has none),
//                  "type": "WPT"}
//   placed point: {"ident": "TOC"|"TOD"|..., "type": same as ident, "lat": num, "lon": num,
//                  "alt": num}, placed just before the waypoint it refers to.
// Only lines after the "FLIGHT PLAN WAYPOINTS" header count; a line that cannot be read is
// skipped, so a damaged log still gives the rest of the route. Undecodable UTF-8 bytes are
// dropped. NaN and infinities in the file count as unreadable numbers.
nlohmann::json parse_xcrafts_plan(std::string_view log_text);

// The plan of the log file in `xplane_folder`, re-read only when its modification time or size
// differs from the ones in the state record (LAST_XCRAFTS_MTIME, LAST_XCRAFTS_SIZE); otherwise
// the cached plan (CACHED_XCRAFTS_PLAN). No value when the file does not exist; an empty list
// when it cannot be read (the failure is logged).
std::optional<nlohmann::json> parse_xcrafts_log(State& state,
                                                const std::filesystem::path& xplane_folder);

}  // namespace korvane
