#include "sim/xcrafts_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_view_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

const fs::path FIXTURES = fs::path(KORVANE_TEST_DATA_DIR) / "xcrafts";

std::string fixture(const char* name) {
    return read_text(FIXTURES / name);
}

// Checks one waypoint record completely: no key more, no key less.
void expect_waypoint(const json& rec, std::int64_t seq, const std::string& ident, double alt,
                     double len, double lat, double lon) {
    SCOPED_TRACE(rec.dump());
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.size(), 7u);
    ASSERT_TRUE(rec.at("seq").is_number_integer());
    EXPECT_EQ(rec.at("seq").get<std::int64_t>(), seq);
    EXPECT_EQ(rec.at("ident"), ident);
    EXPECT_EQ(rec.at("type"), "WPT");
    EXPECT_DOUBLE_EQ(rec.at("alt").get<double>(), alt);
    EXPECT_DOUBLE_EQ(rec.at("len").get<double>(), len);
    EXPECT_DOUBLE_EQ(rec.at("lat").get<double>(), lat);
    EXPECT_DOUBLE_EQ(rec.at("lon").get<double>(), lon);
}

// A placed TOC/TOD has no "seq" and no "len"; its ident is its type.
void expect_placed(const json& rec, const std::string& type, double alt, double lat, double lon) {
    SCOPED_TRACE(rec.dump());
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec.at("ident"), type);
    EXPECT_EQ(rec.at("type"), type);
    EXPECT_DOUBLE_EQ(rec.at("alt").get<double>(), alt);
    EXPECT_NEAR(rec.at("lat").get<double>(), lat, 1e-9);
    EXPECT_NEAR(rec.at("lon").get<double>(), lon, 1e-9);
}

std::vector<std::string> idents(const json& plan) {
    std::vector<std::string> out;
    for (const json& rec : plan) {
        out.push_back(rec.at("ident").get<std::string>());
    }
    return out;
}

// --- parsing ---------------------------------------------------------------------------------

TEST(XcraftsPlanParsing, NormalPlanGivesEveryWaypointFieldByField) {
    const json plan = parse_xcrafts_plan(fixture("normal_plan.txt"));
    ASSERT_EQ(plan.size(), 5u) << plan.dump();
    // The departure row has no leg column (10 columns), so its leg length is 0.
    expect_waypoint(plan[0], 1, "KSEA", 433, 0.0, 47.449000, -122.309306);
    expect_waypoint(plan[1], 2, "SUMMA", 6000, 16.4, 47.186111, -122.275833);
    expect_waypoint(plan[2], 3, "OLM", 25000, 41.3, 46.971389, -122.902222);
    expect_waypoint(plan[3], 4, "BTG", 25000, 74.8, 45.747778, -122.591389);
    expect_waypoint(plan[4], 5, "KPDX", 31, 9.7, 45.588722, -122.597500);
    // What goes to the clients is plain JSON.
    EXPECT_NO_THROW((void)plan.dump());
}

TEST(XcraftsPlanParsing, VnavPointsArePlacedOnTheLegsBeforeTheirWaypoints) {
    const json plan = parse_xcrafts_plan(fixture("vnav_plan.txt"));
    ASSERT_EQ(idents(plan), (std::vector<std::string>{"KSEA", "SUMMA", "TOC", "OLM", "TOD", "BTG",
                                                      "TOD", "KPDX"}));
    // 10.3 NM before OLM on the 41.3 NM leg from SUMMA; a climb keeps its own altitude.
    expect_placed(plan[2], "TOC", 25000, 47.02493952300242, -122.74600392009685);
    // "Distance" without the colon is read too; a descent takes the previous waypoint's altitude.
    expect_placed(plan[4], "TOD", 25000, 46.23853107486631, -122.71605464171124);
    // 80 NM before KPDX is further back than the 9.7 NM leg: it sits on BTG.
    expect_placed(plan[6], "TOD", 25000, 45.747778, -122.591389);
    expect_waypoint(plan[7], 5, "KPDX", 31, 9.7, 45.588722, -122.597500);
}

TEST(XcraftsPlanParsing, DamagedLinesAreSkippedAndTheRestOfTheRouteKept) {
    const json plan = parse_xcrafts_plan(fixture("malformed_plan.txt"));
    // Before the header nothing counts; rows with a bad number, too few columns, a first column
    // that is not a plain sequence number or NaN/infinity are left out; CRLF, tabs, padding and
    // blank lines do not matter; the Latin-1 byte in "MÜNCH" is dropped.
    ASSERT_EQ(idents(plan), (std::vector<std::string>{"KBFI", "MNCH", "TOC", "NOLEG", "DOTS"}))
        << plan.dump();
    expect_waypoint(plan[0], 1, "KBFI", 21, 0.0, 47.529999, -122.301944);
    expect_waypoint(plan[1], 2, "MNCH", 4500, 12.0, 47.50, -122.10);
    // The only readable special line has no altitude (0) and refers to a row whose leg column
    // is "n/a" (len 0): it lands on the previous row that survived.
    expect_placed(plan[2], "TOC", 0.0, 47.50, -122.10);
    expect_waypoint(plan[3], 6, "NOLEG", 7000, 0.0, 47.40, -121.90);
    expect_waypoint(plan[4], 10, "DOTS", 5000, 0.25, 47.30, -121.70);
    EXPECT_NO_THROW((void)plan.dump());
}

TEST(XcraftsPlanParsing, TextThatHoldsNoPlanGivesAnEmptyList) {
    const std::string rows =
        "1 APT KSEA RW16L 433 0 0 00:00 47.449 -122.309\n"
        "2 FIX SUMMA SUMMA8 6000 250 163 00:07 5.02 16.4 47.186 -122.275\n";
    for (const std::string& text :
         {std::string(), std::string("\n\n  \n"), rows,   // no header line
          std::string("FLIGHT PLAN WAYPOINTS\n"),         // header and nothing else
          std::string("flight plan waypoints\n") + rows,  // the header is matched exactly
          std::string("\xff\xfe\x00\x01 FLIGHT\x00PLAN WAYPOINTS\n"sv) + rows}) {
        const json plan = parse_xcrafts_plan(text);
        EXPECT_TRUE(plan.is_array());
        EXPECT_TRUE(plan.empty()) << plan.dump();
    }
}

TEST(XcraftsPlanParsing, ARepeatedHeaderLineIsNotARow) {
    const json plan = parse_xcrafts_plan(
        "--- FLIGHT PLAN WAYPOINTS ---\n"
        "1 APT KSEA RW16L 433 0 0 00:00 47.449 -122.309\n"
        "2 FLIGHT PLAN WAYPOINTS (page 2 of 2) 0 0 0 0 1.0 2.0\n"
        "3 FIX OLM J70 25000 290 198 00:16 4.55 41.3 46.971 -122.902\n");
    EXPECT_EQ(idents(plan), (std::vector<std::string>{"KSEA", "OLM"}));
}

TEST(XcraftsPlanParsing, NumberFormats) {
    struct Case {
        std::string alt;
        std::optional<double> expected;  // nullopt: the row is skipped
    };
    const std::vector<Case> cases = {
        {"25000", 25000}, {"-40", -40},     {"+21", 21},   {"1250.5", 1250.5}, {".5", 0.5},
        {"7.", 7},        {"2.5e4", 25000}, {"1E3", 1000}, {"0025000", 25000}, {"FL250", {}},
        {"25,000", {}},   {"25000ft", {}},  {"nan", {}},   {"inf", {}},        {"-infinity", {}},
        {"1e999", {}},    {"0x10", {}},     {"+-5", {}},   {"--5", {}},        {"1e", {}},
        {"1_000", {}},    {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("alt column: '" + c.alt + "'");
        // An empty alt column leaves the row one column short of a waypoint's five.
        const std::string row =
            c.alt.empty() ? "2 FIX SUMMA DCT\n" : "2 FIX SUMMA DCT " + c.alt + " 47.186 -122.275\n";
        const json plan = parse_xcrafts_plan("FLIGHT PLAN WAYPOINTS\n" + row);
        if (c.expected) {
            ASSERT_EQ(plan.size(), 1u);
            EXPECT_DOUBLE_EQ(plan[0].at("alt").get<double>(), *c.expected);
        } else {
            EXPECT_TRUE(plan.empty()) << plan.dump();
        }
    }
}

TEST(XcraftsPlanParsing, LegLengthComesFromTheTenthColumnOnlyOnLongerRows) {
    struct Case {
        std::string row;
        double len;
    };
    const std::vector<Case> cases = {
        // 12 columns: the tenth is the leg.
        {"2 FIX SUMMA DCT 6000 250 163 00:07 5.02 16.4 47.186 -122.275", 16.4},
        // 11 columns: still more than ten.
        {"2 FIX SUMMA DCT 6000 250 163 00:07 16.4 47.186 -122.275", 47.186},
        // 10 columns: the tenth is the longitude, no leg.
        {"2 FIX SUMMA DCT 6000 250 163 00:07 47.186 -122.275", 0.0},
        // 5 columns, the fewest a row can have: the fifth is both altitude and longitude.
        {"2 FIX SUMMA 47.186 -122.275", 0.0},
        // A tenth column that is no number gives 0 instead of losing the waypoint.
        {"2 FIX SUMMA DCT 6000 250 163 00:07 5.02 --- 47.186 -122.275", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const json plan = parse_xcrafts_plan("FLIGHT PLAN WAYPOINTS\n" + c.row + "\n");
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_DOUBLE_EQ(plan[0].at("len").get<double>(), c.len);
    }
    const json four = parse_xcrafts_plan("FLIGHT PLAN WAYPOINTS\n2 FIX SUMMA DCT\n");
    EXPECT_TRUE(four.empty());
}

// --- TOC/TOD placement -----------------------------------------------------------------------

// Legs: AAA(10,20) -> BBB(14,28) 40 NM -> CCC(16,30) 0.05 NM -> DDD(18,34) 20 NM -> EEE(19,36)
// on a row without a leg column.
constexpr const char* PLACEMENT_ROUTE =
    "FLIGHT PLAN WAYPOINTS\n"
    "1 FIX AAA DCT 5000 250 0 00:00 10.0 20.0\n"
    "2 FIX BBB DCT 9000 250 0 00:10 1.0 40.0 14.0 28.0\n"
    "3 FIX CCC DCT 9500 250 0 00:20 1.0 0.05 16.0 30.0\n"
    "4 FIX DDD DCT 3000 250 0 00:30 1.0 20 18.0 34.0\n"
    "5 FIX EEE DCT 2000 250 0 00:40 19.0 36.0\n";

struct Placed {
    std::string type;
    double alt, lat, lon;
    std::string before;  // ident of the waypoint that follows it
};

struct PlacementCase {
    const char* name;
    std::string specials;
    std::vector<Placed> placed;
};

TEST(XcraftsPlacement, TocAndTodLandOnTheLegLeadingToTheirWaypoint) {
    const std::vector<PlacementCase> cases = {
        {"toc mid-leg keeps its own altitude",
         ">>> TOC ref waypoint: 2 Distance: 10.0 Altitude: 11000",
         {{"TOC", 11000, 13.0, 26.0, "BBB"}}},
        {"tod mid-leg takes the previous waypoint's altitude",
         ">>> TOD ref waypoint: 2 Distance: 30 Altitude: 2000",
         {{"TOD", 5000, 11.0, 22.0, "BBB"}}},
        {"distance beyond the leg clamps to the previous waypoint",
         ">>> TOD ref waypoint: 2 Distance: 55.5 Altitude: 2000",
         {{"TOD", 5000, 10.0, 20.0, "BBB"}}},
        {"leg of 0.1 NM or less puts it on the previous waypoint",
         ">>> TOC ref waypoint: 3 Distance: 0.01 Altitude: 12000",
         {{"TOC", 12000, 14.0, 28.0, "CCC"}}},
        {"row without a leg column puts it on the previous waypoint",
         ">>> TOC ref waypoint: 5 Distance: 3 Altitude: 4000",
         {{"TOC", 4000, 18.0, 34.0, "EEE"}}},
        {"'Distance' without a colon",
         ">>> TOC ref waypoint: 4 Distance 5 Altitude: 4000",
         {{"TOC", 4000, 17.5, 33.0, "DDD"}}},
        {"'Distance:' wins over 'Distance'",
         ">>> TOC ref waypoint: 4 Distance 15 Distance: 5 Altitude: 4000",
         {{"TOC", 4000, 17.5, 33.0, "DDD"}}},
        {"no distance sits on the waypoint, no altitude is 0",
         ">>> TOC ref waypoint: 4",
         {{"TOC", 0.0, 18.0, 34.0, "DDD"}}},
        {"units and words around the values do not matter",
         ">>> TOC computed ref waypoint: 2 Distance: 20 NM Altitude: 8000 FT (FL080)",
         {{"TOC", 8000, 12.0, 24.0, "BBB"}}},
        {"two points on one waypoint keep file order",
         ">>> TOD ref waypoint: 4 Distance: 15 Altitude: 1000\n"
         ">>> TOC ref waypoint: 4 Distance: 5 Altitude: 9000",
         {{"TOD", 9500, 16.5, 31.0, "DDD"}, {"TOC", 9000, 17.5, 33.0, "DDD"}}},
        {"points in route order on different legs",
         ">>> TOC ref waypoint: 2 Distance: 10 Altitude: 9000\n"
         ">>> TOD ref waypoint: 4 Distance: 10 Altitude: 3000",
         {{"TOC", 9000, 13.0, 26.0, "BBB"}, {"TOD", 9500, 17.0, 32.0, "DDD"}}},
        {"other types are placed like a TOC",
         ">>> SC ref waypoint: 2 Distance: 20 Altitude: 7000",
         {{"SC", 7000, 12.0, 24.0, "BBB"}}},
        {"first waypoint has no leg: dropped",
         ">>> TOC ref waypoint: 1 Distance: 0 Altitude: 5000",
         {}},
        {"unknown reference: dropped", ">>> TOD ref waypoint: 99 Distance: 5 Altitude: 5000", {}},
        {"no waypoint: column: skipped", ">>> TOD ref 2 Distance: 5 Altitude: 5000", {}},
        {"nothing after waypoint:", ">>> TOD ref waypoint:", {}},
        {"reference that is no integer", ">>> TOD ref waypoint: 2.0 Distance: 5", {}},
        {"distance that is no number", ">>> TOD ref waypoint: 2 Distance: 5nm", {}},
        {"altitude that is no number", ">>> TOC ref waypoint: 2 Altitude: FL250", {}},
        {"nothing after Altitude:", ">>> TOC ref waypoint: 2 Distance: 5 Altitude:", {}},
        {"a bare marker", ">>>", {}},
    };
    for (const bool specials_first : {false, true}) {
        for (const PlacementCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (specials_first ? " (listed first)" : ""));
            const std::string route = PLACEMENT_ROUTE;
            const std::string header = "FLIGHT PLAN WAYPOINTS\n";
            // The special lines may come before the rows they refer to.
            const std::string text = specials_first
                                         ? header + c.specials + "\n" + route.substr(header.size())
                                         : route + c.specials + "\n";
            const json plan = parse_xcrafts_plan(text);

            std::vector<json> placed;
            std::vector<std::string> next;
            std::size_t waypoints = 0;
            for (std::size_t i = 0; i < plan.size(); ++i) {
                if (plan[i].at("type") == "WPT") {
                    ++waypoints;
                    continue;
                }
                placed.push_back(plan[i]);
                std::size_t j = i + 1;
                while (j < plan.size() && plan[j].at("type") != "WPT") {
                    ++j;
                }
                next.push_back(j < plan.size() ? plan[j].at("ident").get<std::string>() : "");
            }
            EXPECT_EQ(waypoints, 5u);
            ASSERT_EQ(placed.size(), c.placed.size()) << plan.dump();
            for (std::size_t i = 0; i < placed.size(); ++i) {
                expect_placed(placed[i], c.placed[i].type, c.placed[i].alt, c.placed[i].lat,
                              c.placed[i].lon);
                EXPECT_EQ(next[i], c.placed[i].before);
            }
        }
    }
}

// --- the cached read of the log file ---------------------------------------------------------

class XcraftsLogFile : public ::testing::Test {
  protected:
    TempDir dir;
    State state{"id"};
    std::atomic<bool> debug{false};
    QueueLogger logger{debug, dir / "logs"};
    fs::path file = dir / std::string(XCRAFTS_LOG_FILENAME);

    void SetUp() override { install_logger(&logger); }
    void TearDown() override { install_logger(nullptr); }

    std::vector<std::string> logged() { return logger.drain(); }
    std::string reload_line() {
        return "X-Crafts Log changed: reloading (Size: " + std::to_string(fs::file_size(file)) +
               ")";
    }
};

TEST_F(XcraftsLogFile, FirstReadParsesAndRemembersTimeAndSize) {
    write_text(file, fixture("vnav_plan.txt"));
    const auto plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, parse_xcrafts_plan(fixture("vnav_plan.txt")));
    EXPECT_EQ(plan->size(), 8u);
    EXPECT_EQ(logged(), std::vector<std::string>{reload_line()});
    EXPECT_EQ(state.LAST_XCRAFTS_SIZE.load(), static_cast<std::int64_t>(fs::file_size(file)));
    const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    EXPECT_DOUBLE_EQ(state.LAST_XCRAFTS_MTIME.load(),
                     std::chrono::duration<double>(mtime.time_since_epoch()).count());
    EXPECT_EQ(state.CACHED_XCRAFTS_PLAN.copy(), *plan);
}

TEST_F(XcraftsLogFile, UnchangedTimeAndSizeAnswerTheCachedPlan) {
    write_text(file, fixture("normal_plan.txt"));
    const auto first = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(first.has_value());
    logged();

    // Swap the content behind the cache: same size, modification time put back.
    const auto written = fs::last_write_time(file);
    std::string text = fixture("normal_plan.txt");
    text.replace(text.find("SUMMA "), 6, "SUMMX ");
    write_text(file, text);
    fs::last_write_time(file, written);
    ASSERT_EQ(fs::file_size(file), fixture("normal_plan.txt").size());

    for (int i = 0; i < 3; ++i) {
        const auto again = parse_xcrafts_log(state, dir.path());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *first);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(XcraftsLogFile, ANewModificationTimeOrSizeCausesANewParse) {
    write_text(file, fixture("normal_plan.txt"));
    ASSERT_TRUE(parse_xcrafts_log(state, dir.path()).has_value());
    logged();
    const auto written = fs::last_write_time(file);

    // Same size, new time (a "touch" after the FMS rewrote one ident).
    std::string text = fixture("normal_plan.txt");
    text.replace(text.find("SUMMA "), 6, "SUMMX ");
    write_text(file, text);
    fs::last_write_time(file, written + std::chrono::seconds(5));
    auto plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ((*plan)[1].at("ident"), "SUMMX");
    EXPECT_EQ(logged(), std::vector<std::string>{reload_line()});

    // New size, time put back to the one last parsed.
    text += "6   APT  KSLE   RW31    214    0    180  00:45  3.10  40.2  44.909444  -123.002500\n";
    write_text(file, text);
    fs::last_write_time(file, written + std::chrono::seconds(5));
    plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->size(), 6u);
    EXPECT_EQ(plan->back().at("ident"), "KSLE");
    EXPECT_EQ(logged(), std::vector<std::string>{reload_line()});
    EXPECT_EQ(state.CACHED_XCRAFTS_PLAN.copy(), *plan);
}

TEST_F(XcraftsLogFile, MissingFileGivesNoPlanAndLeavesTheCacheAlone) {
    EXPECT_EQ(parse_xcrafts_log(state, dir.path()), std::nullopt);
    EXPECT_EQ(parse_xcrafts_log(state, dir / "no-such-folder"), std::nullopt);
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(state.LAST_XCRAFTS_SIZE.load(), 0);
    EXPECT_EQ(state.LAST_XCRAFTS_MTIME.load(), 0.0);
    EXPECT_TRUE(state.CACHED_XCRAFTS_PLAN.copy().empty());
}

TEST_F(XcraftsLogFile, UnreadableLogGivesAnEmptyListAndOneErrorLine) {
    fs::create_directories(file);  // exists, but is no file that can be read
    const auto plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->is_array());
    EXPECT_TRUE(plan->empty());
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("X-Crafts Log Parse Error: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string_view("X-Crafts Log Parse Error: ").size());
}

TEST_F(XcraftsLogFile, FileThatIsNotUtf8GivesAnEmptyList) {
    // The same plan written as UTF-16: the header is not found, and nothing throws.
    std::string utf16 = "\xff\xfe";
    for (const char c : fixture("normal_plan.txt")) {
        utf16 += c;
        utf16 += '\0';
    }
    write_text(file, utf16);
    const auto plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->empty());
}

TEST_F(XcraftsLogFile, ALogWithoutAPlanIsReadAgainUntilItHasOne) {
    // An empty cache stands for "no plan": the next datagram looks at the file again, so a
    // plan the FMS is still writing appears as soon as it is complete.
    write_text(file, "X-Crafts E-Jets FMS -- active flight plan\n");
    ASSERT_TRUE(parse_xcrafts_log(state, dir.path()).has_value());
    const auto plan = parse_xcrafts_log(state, dir.path());
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->empty());
    EXPECT_EQ(logged(), (std::vector<std::string>{reload_line(), reload_line()}));
}

}  // namespace
}  // namespace korvane
