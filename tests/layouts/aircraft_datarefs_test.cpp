/*
 * Tests DatarefCatalogue, which holds common and per-aircraft tables of dataref and command paths
 * with optional labels, and DatarefSearchIndex, which searches those paths. The built-in catalogue
 * is checked for its table shapes and a few marker rows. A small text given to parse() fixes the
 * order in which search_candidates returns paths, and the search tests pin down token matching and
 * the result cap. The last two tests merge the simulator's own dataref and command lists from a
 * shared data folder, and skip when those files are absent.
 */
#include "layouts/aircraft_datarefs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "build_paths.hpp"
#include "core/file_util.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using Strings = std::vector<std::string>;

// Folder holding the simulator list files used by the completion tests; the build supplies its
// root as KORVANE_SHARED_DATA_DIR.
const std::filesystem::path SHARED_CATALOGUE =
    std::filesystem::path(KORVANE_SHARED_DATA_DIR) / "catalogue";

// Finds a path by linear scan and returns its label. An absent path gives the marker <missing>, so
// a test can tell it apart from a path whose label is empty.
std::string value_of(const CatalogueEntries& entries, const std::string& path) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.first == path; });
    return it == entries.end() ? "<missing>" : it->second;
}

// Finds the table for an aircraft label. When the label is absent it records a test failure and
// returns a static empty table, so the caller still gets a valid reference and can go on.
const CatalogueEntries& aircraft(const AircraftCatalogue& tables, const std::string& label) {
    const auto it =
        std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == label; });
    EXPECT_NE(it, tables.end()) << label;
    static const CatalogueEntries none;
    return it == tables.end() ? none : it->second;
}

TEST(DatarefCatalogue, BuiltInTablesHaveTheirShapeAndTellingRows) {
    const auto catalogue = DatarefCatalogue::builtin();
    const auto& drefs = catalogue->COMMON_DATAREFS;
    ASSERT_FALSE(drefs.empty());
    // rfind with position 0 only checks a prefix: the table must open with a 1-sim/ path.
    EXPECT_EQ(drefs.front().first.rfind("1-sim/", 0), 0u);
    EXPECT_EQ(value_of(drefs, "1-sim/vrActive"), "");
    EXPECT_EQ(value_of(drefs, "sim/cockpit/autopilot/airspeed"), "");
    // The SimLoad Manager loadsheet rows close the table with their labels.
    const std::vector<std::pair<std::string, std::string>> loadsheet(drefs.end() - 8, drefs.end());
    EXPECT_EQ(loadsheet.front(), (std::pair<std::string, std::string>{
                                     "FlyWithLua/SimLoadManager/loadsheet/diff_pax", "Int"}));
    EXPECT_EQ(loadsheet.back().second, "Float");
    const auto& commands = catalogue->COMMON_COMMANDS;
    EXPECT_EQ(value_of(commands, "sim/autopilot/airspeed_down"), "");
    EXPECT_EQ(commands.back(),
              (std::pair<std::string, std::string>{"FlyWithLua/SimloadManager/ToggleOwnStairs",
                                                   "Toggle Own Stairs"}));
    EXPECT_EQ(value_of(commands, "FlyWithLua/SimloadManager/LocationGateNoJetway"),
              "Set Location: Gate (No Jetway)");

    Strings labels;
    for (const auto& t : catalogue->AIRCRAFT_DATAREFS) {
        labels.push_back(t.first);
    }
    // Aircraft tables keep their catalogue order, and only three aircraft have command tables.
    EXPECT_EQ(labels, (Strings{"Aerobask Phenom 300", "FlyJSim Q4XP", "Laminar A330",
                               "Toliss Airbus", "XCrafts E-Jets", "Zibo 737"}));
    labels.clear();
    for (const auto& t : catalogue->AIRCRAFT_COMMANDS) {
        labels.push_back(t.first);
    }
    EXPECT_EQ(labels, (Strings{"Laminar A330", "XCrafts E-Jets", "Zibo 737"}));
    EXPECT_EQ(
        value_of(aircraft(catalogue->AIRCRAFT_DATAREFS, "Toliss Airbus"), "AirbusFBW/ACP1KnobPush"),
        "");
    EXPECT_EQ(value_of(aircraft(catalogue->AIRCRAFT_COMMANDS, "Zibo 737"),
                       "laminar/B738/EFIS_control/capt/baro_in_hpa_dn"),
              "");
    // Every aircraft dataref table is sorted, and since entries are pairs they compare by path,
    // then by label.
    for (const auto& [label, entries] : catalogue->AIRCRAFT_DATAREFS) {
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << label;
    }
}

TEST(DatarefCatalogue, CandidatesFollowTheSearchOrder) {
    // The text covers a comment line, a blank line, a path with no label, a tab-separated label, a
    // CRLF line end, and aircraft sections in mixed order.
    DatarefCatalogue c = DatarefCatalogue::parse(
        "# comment\n[common_datarefs]\nsim/a\tlabel\n\n[common_commands]\nsim/c\n"
        "[aircraft_datarefs One]\none/d\n[aircraft_commands One]\none/c\n"
        "[aircraft_commands Two]\ntwo/c\r\n[aircraft_datarefs Two]\ntwo/d\n");
    // Candidates come in groups: common datarefs, common commands, all aircraft command tables,
    // then all aircraft dataref tables, each group in file order. The trailing \r is not kept on
    // two/c.
    EXPECT_EQ(c.search_candidates(),
              (Strings{"sim/a", "sim/c", "one/c", "two/c", "one/d", "two/d"}));
    EXPECT_EQ(c.COMMON_DATAREFS.at(0).second, "label");
}

TEST(DatarefSearch, MatchesEveryTokenInCatalogueOrder) {
    // sim/AutoPilot/heading is listed twice, so the results show that duplicates are kept.
    const DatarefSearchIndex index(Strings{"sim/AutoPilot/heading", "sim/heading/autopilot_x",
                                           "sim/autopilot/altitude", "KVNB/Heading",
                                           "sim/AutoPilot/heading"});
    struct Case {
        std::string query;
        Strings expected;
    };
    // Matching ignores case and splits the query on whitespace. A path matches when it contains
    // every token in any order, so heading/autopilot_x matches "autopilot heading". KVNB/Heading
    // lacks the autopilot token and is left out of the first two results.
    const std::vector<Case> cases = {
        {"autopilot heading",
         {"sim/AutoPilot/heading", "sim/heading/autopilot_x", "sim/AutoPilot/heading"}},
        {"  HEADING\tautopilot ",
         {"sim/AutoPilot/heading", "sim/heading/autopilot_x", "sim/AutoPilot/heading"}},
        {"kvnb", {"KVNB/Heading"}},
        {"no such thing", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(index.search(c.query), c.expected) << c.query;
    }
}

TEST(DatarefSearch, StopsAtFiveHundredAndOneAndSpacesMatchEverything) {
    Strings many;
    for (int i = 0; i < 700; ++i) {
        many.push_back("sim/path/" + std::to_string(i));
    }
    const DatarefSearchIndex index(many);
    // A query of only spaces has no tokens, so every path matches. Results keep index order and
    // stop at 501, which for 700 paths ends at sim/path/500.
    const Strings all = index.search("   ");
    ASSERT_EQ(all.size(), 501u);
    EXPECT_EQ(all.back(), "sim/path/500");
    EXPECT_EQ(index.search("path").size(), 501u);
}

TEST(DatarefSearch, PathListedTwiceIsFoundTwice) {
    // Built from the whole built-in catalogue, where this command appears in two tables, so search
    // returns it once for each listing.
    const DatarefSearchIndex index(*DatarefCatalogue::builtin());
    const Strings found = index.search("sim/autopilot/airspeed_down");
    EXPECT_EQ(found, (Strings{"sim/autopilot/airspeed_down", "sim/autopilot/airspeed_down"}));
}

TEST(DatarefCatalogue, CompletesFromAnXPlaneInstallation) {
    const auto datarefs = read_file(SHARED_CATALOGUE / "xp12-DataRefs.txt");
    const auto commands = read_file(SHARED_CATALOGUE / "xp12-Commands.txt");
    if (!datarefs || !commands) {
        GTEST_SKIP() << "no X-Plane lists in " << SHARED_CATALOGUE;
    }
    DatarefCatalogue c = *DatarefCatalogue::builtin();
    const std::size_t builtin_drefs = c.COMMON_DATAREFS.size();
    // The returned count is the number of new rows, and the size check below confirms that these
    // are all that was appended.
    const std::size_t added = c.add_xplane_datarefs(*datarefs);
    EXPECT_GT(added, 5000u);
    EXPECT_LT(added, 5637u);  // the built-in sim paths are not listed twice
    EXPECT_EQ(c.COMMON_DATAREFS.size(), builtin_drefs + added);
    std::set<std::string> unique;
    for (const auto& e : c.COMMON_DATAREFS) {
        EXPECT_TRUE(unique.insert(e.first).second) << e.first;
    }
    // The merged rows go between the 1-sim/ head and the loadsheet tail, which stay first and
    // last.
    EXPECT_EQ(c.COMMON_DATAREFS.front().first.rfind("1-sim/", 0), 0u);
    EXPECT_EQ(c.COMMON_DATAREFS.back().first, "FlyWithLua/SimLoadManager/loadsheet/actual_payload");
    EXPECT_EQ(c.COMMON_DATAREFS.back().second, "Float");
    // No header text ends up as a path.
    EXPECT_EQ(value_of(c.COMMON_DATAREFS, "2"), "<missing>");

    const std::size_t added_commands = c.add_xplane_commands(*commands);
    EXPECT_GT(added_commands, 3000u);
    EXPECT_EQ(c.COMMON_COMMANDS.back().first, "FlyWithLua/SimloadManager/ToggleOwnStairs");
    // Merging the same list again adds nothing, because every command is already present.
    EXPECT_EQ(c.add_xplane_commands(*commands), 0u);
    for (const auto& e : c.COMMON_COMMANDS) {
        // Command paths hold no spaces, so the descriptions in the list file are not taken as part
        // of a path.
        EXPECT_EQ(e.first.find(' '), std::string::npos) << e.first;
    }
}

TEST(DatarefCatalogue, InstallationFilesAreReadFromResourcesPlugins) {
    const auto commands = read_file(SHARED_CATALOGUE / "xp11-Commands.txt");
    if (!commands) {
        GTEST_SKIP() << "no X-Plane lists in " << SHARED_CATALOGUE;
    }
    test::TempDir xplane;
    test::write_text(xplane / "Resources/plugins/Commands.txt", *commands);
    // The commands file is read from Resources/plugins under the given root. With no dataref list
    // there, the dataref table keeps its built-in size.
    const auto completed = catalogue_with_xplane_lists(xplane.path());
    EXPECT_EQ(value_of(completed->COMMON_COMMANDS, "sim/FMS/clear"), "");
    EXPECT_EQ(completed->COMMON_DATAREFS.size(),
              DatarefCatalogue::builtin()->COMMON_DATAREFS.size());
    // Nothing there at all: the built-in tables unchanged.
    EXPECT_EQ(catalogue_with_xplane_lists(xplane / "none")->search_candidates(),
              DatarefCatalogue::builtin()->search_candidates());
}

}  // namespace
}  // namespace korvane
