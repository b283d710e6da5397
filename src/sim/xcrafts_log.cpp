#include "sim/xcrafts_log.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "core/text_util.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view HEADER_MARK = "FLIGHT PLAN WAYPOINTS";
constexpr std::string_view SPECIAL_MARK = ">>>";
constexpr std::string_view REF_WAYPOINT_COLUMN = "waypoint:";
constexpr std::string_view DISTANCE_COLUMN = "Distance:";
constexpr std::string_view DISTANCE_COLUMN_BARE = "Distance";
constexpr std::string_view ALTITUDE_COLUMN = "Altitude:";
constexpr std::string_view TOD_TYPE = "TOD";
// Waypoint columns (0-based); latitude and longitude are always the last two.
constexpr std::size_t SEQ_COL = 0;
constexpr std::size_t IDENT_COL = 2;
constexpr std::size_t ALT_COL = 4;
constexpr std::size_t LEG_COL = 9;
constexpr std::size_t MIN_WAYPOINT_COLS = ALT_COL + 1;
// Legs shorter than this are treated as having no length: a TOC/TOD on them sits on the
// previous waypoint instead of dividing by (almost) zero.
constexpr double MIN_LEG_LENGTH = 0.1;

struct Waypoint {
    std::int64_t seq = 0;
    std::string ident;
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    double len = 0.0;
};

// A ">>>" line: a TOC or TOD the FMS computed, given relative to a waypoint of the plan.
struct SpecialPoint {
    std::string type;
    std::int64_t ref_idx = 0;
    double dist_to_ref = 0.0;
    double alt = 0.0;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> split_columns(std::string_view line) {
    std::vector<std::string_view> cols;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        if (i > start) {
            cols.push_back(line.substr(start, i - start));
        }
    }
    return cols;
}

// A leading '+' is accepted like a '-'; from_chars alone would refuse it.
std::string_view without_plus(std::string_view s) {
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') {
        s.remove_prefix(1);
    }
    return s;
}

// A decimal number ("35000", "-122.3", ".5", "1e3"). Infinities and NaN are refused: they
// have no JSON form and would only put a waypoint nowhere.
std::optional<double> to_number(std::string_view text) {
    const std::string_view s = without_plus(text);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> to_integer(std::string_view text) {
    const std::string_view s = without_plus(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The column following the first column equal to `name`. Outer nullopt: no such column;
// inner nullopt: the column is there but nothing follows it.
std::optional<std::optional<std::string_view>> value_after(
    const std::vector<std::string_view>& cols, std::string_view name) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] == name) {
            if (i + 1 < cols.size()) {
                return std::optional<std::string_view>(cols[i + 1]);
            }
            return std::optional<std::string_view>();
        }
    }
    return std::nullopt;
}

// Reads an optional "<name> <number>" pair: 0.0 when the name is absent, nullopt when the
// name is there without a readable number.
std::optional<double> optional_number_after(const std::vector<std::string_view>& cols,
                                            std::string_view name, bool& present) {
    const auto value = value_after(cols, name);
    present = value.has_value();
    if (!present) {
        return 0.0;
    }
    if (!value->has_value()) {
        return std::nullopt;
    }
    return to_number(**value);
}

std::optional<SpecialPoint> read_special(const std::vector<std::string_view>& cols) {
    if (cols.size() < 2) {
        return std::nullopt;
    }
    SpecialPoint point;
    point.type = std::string(cols[1]);

    const auto ref = value_after(cols, REF_WAYPOINT_COLUMN);
    if (!ref || !ref->has_value()) {
        return std::nullopt;
    }
    const auto ref_idx = to_integer(**ref);
    if (!ref_idx) {
        return std::nullopt;
    }
    point.ref_idx = *ref_idx;

    bool present = false;
    auto dist = optional_number_after(cols, DISTANCE_COLUMN, present);
    if (!present) {
        dist = optional_number_after(cols, DISTANCE_COLUMN_BARE, present);
    }
    const auto alt = optional_number_after(cols, ALTITUDE_COLUMN, present);
    if (!dist || !alt) {
        return std::nullopt;
    }
    point.dist_to_ref = *dist;
    point.alt = *alt;
    return point;
}

std::optional<Waypoint> read_waypoint(const std::vector<std::string_view>& cols) {
    if (cols.size() < MIN_WAYPOINT_COLS) {
        return std::nullopt;
    }
    const auto seq = to_integer(cols[SEQ_COL]);
    const auto alt = to_number(cols[ALT_COL]);
    const auto lat = to_number(cols[cols.size() - 2]);
    const auto lon = to_number(cols[cols.size() - 1]);
    if (!seq || !alt || !lat || !lon) {
        return std::nullopt;
    }
    Waypoint wp;
    wp.seq = *seq;
    wp.ident = std::string(cols[IDENT_COL]);
    wp.alt = *alt;
    wp.lat = *lat;
    wp.lon = *lon;
    // Only lines longer than the leg column carry a leg length (the first waypoint has none).
    if (cols.size() > LEG_COL + 1) {
        wp.len = to_number(cols[LEG_COL]).value_or(0.0);
    }
    return wp;
}

json waypoint_record(const Waypoint& wp) {
    return json{{"seq", wp.seq}, {"ident", wp.ident}, {"lat", wp.lat}, {"lon", wp.lon},
                {"alt", wp.alt}, {"len", wp.len},     {"type", "WPT"}};
}

// Puts the point on the leg from `prev` to `wp`, `dist_to_ref` before `wp`, interpolating
// straight in degrees: legs are short enough that the apps cannot tell the difference.
json placed_record(const SpecialPoint& sp, const Waypoint& prev, const Waypoint& wp) {
    const double dist_from_prev = std::max(0.0, wp.len - sp.dist_to_ref);
    const double fraction = wp.len > MIN_LEG_LENGTH ? dist_from_prev / wp.len : 0.0;
    // The descent starts from the altitude flown on the leg, which the FMS reports at the
    // previous waypoint; the climb's own altitude is the one it levels off at.
    const double alt = sp.type == TOD_TYPE ? prev.alt : sp.alt;
    return json{{"ident", sp.type},
                {"type", sp.type},
                {"lat", prev.lat + (wp.lat - prev.lat) * fraction},
                {"lon", prev.lon + (wp.lon - prev.lon) * fraction},
                {"alt", alt}};
}

json place_points(const std::vector<Waypoint>& waypoints,
                  const std::vector<SpecialPoint>& specials) {
    std::map<std::int64_t, std::vector<const SpecialPoint*>> by_ref;
    for (const SpecialPoint& sp : specials) {
        by_ref[sp.ref_idx].push_back(&sp);
    }
    json plan = json::array();
    for (std::size_t i = 0; i < waypoints.size(); ++i) {
        const Waypoint& wp = waypoints[i];
        // Points of the first waypoint have no leg to sit on and are dropped, as are points
        // whose reference is not in the plan.
        if (const auto it = by_ref.find(wp.seq); it != by_ref.end() && i > 0) {
            for (const SpecialPoint* sp : it->second) {
                plan.push_back(placed_record(*sp, waypoints[i - 1], wp));
            }
        }
        plan.push_back(waypoint_record(wp));
    }
    return plan;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

double modification_seconds(const fs::path& file) {
    const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

std::string read_log_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw std::runtime_error(fmt::format("cannot open '{}': {}", file.string(),
                                             std::generic_category().message(err)));
    }
    std::string text;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw std::runtime_error(fmt::format("cannot read '{}'", file.string()));
    }
    return text;
}

}  // namespace

json parse_xcrafts_plan(std::string_view log_text) {
    const std::string text = drop_invalid_utf8(log_text);
    std::vector<Waypoint> waypoints;
    std::vector<SpecialPoint> specials;
    bool in_plan = false;

    std::size_t pos = 0;
    while (pos <= text.size()) {
        // "\n", "\r\n" and a lone "\r" all end a line; the empty line a "\r\n" leaves behind
        // is skipped like any other.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view raw(text.data() + pos, end - pos);
        pos = end + 1;

        if (raw.find(HEADER_MARK) != std::string_view::npos) {
            in_plan = true;  // the first header opens the plan; a repeated one is not a row
            continue;
        }
        if (!in_plan) {
            continue;
        }
        const std::string_view line = strip(raw);
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string_view> cols = split_columns(line);
        if (line.substr(0, SPECIAL_MARK.size()) == SPECIAL_MARK) {
            if (auto sp = read_special(cols)) {
                specials.push_back(std::move(*sp));
            }
        } else if (all_digits(cols.front())) {
            if (auto wp = read_waypoint(cols)) {
                waypoints.push_back(std::move(*wp));
            }
        }
    }
    return place_points(waypoints, specials);
}

std::optional<json> parse_xcrafts_log(State& state, const fs::path& xplane_folder) {
    const fs::path file = xplane_folder / XCRAFTS_LOG_FILENAME;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return std::nullopt;
    }
    try {
        const double mtime = modification_seconds(file);
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        if (mtime == state.LAST_XCRAFTS_MTIME.load() && size == state.LAST_XCRAFTS_SIZE.load()) {
            // An empty cache means no plan yet (or none found last time): read again.
            auto cached = state.CACHED_XCRAFTS_PLAN.with([](const json& plan) {
                return plan.empty() ? std::optional<json>() : std::optional<json>(plan);
            });
            if (cached) {
                return cached;
            }
        }
        log_line("X-Crafts Log changed: reloading (Size: {})", size);
        state.LAST_XCRAFTS_MTIME.store(mtime);
        state.LAST_XCRAFTS_SIZE.store(size);
        json plan = parse_xcrafts_plan(read_log_file(file));
        state.CACHED_XCRAFTS_PLAN.set(plan);
        return plan;
    } catch (const std::exception& e) {
        log_line("X-Crafts Log Parse Error: {}", e.what());
        return json::array();
    }
}

}  // namespace korvane
