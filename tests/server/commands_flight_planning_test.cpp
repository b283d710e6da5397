// Identity, SimLoad Manager and flight-plan commands seen from a tablet and a stand-in X-Plane.
#include "server/commands_flight_planning.hpp"

#include <gtest/gtest.h>

#include "core/file_util.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Lines;
using FlightPlanning = test::CommandHarness;

TEST_F(FlightPlanning, IdentityIsClippedStrippedAndKeptPerKey) {
    state().SIMBRIEF_ID.set("111");
    state().COMPANY.set("Old Air");
    // Only keys present in the message change, so SIMBRIEF_ID and COMPANY keep their preset values
    // while the captain name is stored with its surrounding spaces trimmed.
    send({{"command", "set_simbrief_id"}, {"captain_name", "  Jane Doe  "}});
    EXPECT_EQ(state().SIMBRIEF_ID.copy(), "111");
    EXPECT_EQ(state().CAPTAIN_NAME.copy(), "Jane Doe");
    EXPECT_EQ(state().COMPANY.copy(), "Old Air");

    // Over-long values are clipped, the id to its first 20 characters and the company to 100, and
    // the logged identity line shows the clipped values.
    send({{"command", "set_simbrief_id"},
          {"simbrief_id", "1234567890123456789012345"},
          {"company", std::string(150, 'c')}});
    EXPECT_EQ(state().SIMBRIEF_ID.copy(), "12345678901234567890");
    EXPECT_EQ(state().COMPANY.copy(), std::string(100, 'c'));
    EXPECT_TRUE(
        harness->has_line("[Multiplayer] Identity Updated - ID: 12345678901234567890, "
                          "Name: Jane Doe, Company: " +
                          std::string(100, 'c')));

    // A numeric id is stored as its decimal text, and a null company clears the stored value to an
    // empty string instead of leaving the old one in place.
    send({{"command", "set_simbrief_id"}, {"simbrief_id", 987654}, {"company", nullptr}});
    EXPECT_EQ(state().SIMBRIEF_ID.copy(), "987654");
    EXPECT_EQ(state().COMPANY.copy(), "");
}

// Surrounding whitespace, tabs included, is trimmed before clipping, and the limit counts each
// two-byte sequence as one character, so three of them clipped to 2 keep four bytes.
TEST(ClipIdentity, CountsCharactersNotBytes) {
    EXPECT_EQ(clip_identity("  \xC3\xA9\xC3\xA9\xC3\xA9  ", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(clip_identity("abc", 3), "abc");
    EXPECT_EQ(clip_identity(" \t ", 5), "");
}

// One slm_set_vals gives seven lines in a fixed order: three generic datarefs, three totals, then
// the import command. Cargo 1234.7 is truncated to 1234 in the integer slot but kept whole in its
// total.
TEST_F(FlightPlanning, LoadFiguresGoToSimloadManagerInOrder) {
    EXPECT_EQ(
        send({{"command", "slm_set_vals"}, {"pax", 150}, {"cargo", 1234.7}, {"fuel", 5600.5}}),
        (Lines{"DREF sim/cockpit2/generic/generic_ints[0] = 150",
               "DREF sim/cockpit2/generic/generic_ints[1] = 1234",
               "DREF sim/cockpit2/generic/generic_floats[7] = 5600.5",
               "DREF FlyWithLua/SimLoadManager/pax_total = 150",
               "DREF FlyWithLua/SimLoadManager/cargo_total = 1234.7",
               "DREF FlyWithLua/SimLoadManager/fuel_total = 5600.5",
               "CMND FlyWithLua/SimloadManager/ImportSimbrief"}));
    EXPECT_TRUE(
        harness->has_line("DEBUG SLM: Sending SimBrief Defaults to X-Plane -> Pax: 150, Cargo: "
                          "1234.7, Fuel: 5600.5"));
    // Text figures convert like numbers, so "12" and "0" with a numeric fuel still produce all
    // seven lines.
    EXPECT_EQ(
        send({{"command", "slm_set_vals"}, {"pax", "12"}, {"cargo", "0"}, {"fuel", 1}}).size(), 7U);
    // Missing figures: silently nothing. Figures that do not convert: a command error and
    // not a single write.
    EXPECT_EQ(send({{"command", "slm_set_vals"}, {"pax", 1}, {"cargo", 2}}), Lines{});
    // Passenger count goes through integer conversion, so the text "1.5" fails although it is
    // numeric, and a null or array figure never converts.
    for (const json& bad : {json{{"pax", "many"}, {"cargo", 1}, {"fuel", 1}},
                            json{{"pax", 1}, {"cargo", json::array()}, {"fuel", 1}},
                            json{{"pax", 1}, {"cargo", 1}, {"fuel", nullptr}},
                            json{{"pax", "1.5"}, {"cargo", 1}, {"fuel", 1}}}) {
        SCOPED_TRACE(bad.dump());
        json message = bad;
        message["command"] = "slm_set_vals";
        // Counting error lines before each send proves that each bad message adds exactly one
        // error, not merely that some error was logged earlier.
        const std::size_t before = harness->count_lines("Error processing command:");
        EXPECT_EQ(send(message), Lines{});
        EXPECT_EQ(harness->count_lines("Error processing command:"), before + 1);
    }
}

// Only an id whose text is all decimal digits reaches the plugin, as a dataref write followed by
// the load command. The integer 42 qualifies through its text, while a letter, a sign, an empty
// string, a float or null sends nothing.
TEST_F(FlightPlanning, FlightPlanIdGoesToThePluginOnlyWhenAllDigits) {
    EXPECT_EQ(send({{"command", "send_to_atc"}, {"simbrief_id", "123456"}}),
              (Lines{"DREF Korvane/SimBrief/UserID = 123456", "CMND Korvane/SimBrief/Load"}));
    EXPECT_EQ(send({{"command", "send_to_atc"}, {"simbrief_id", 42}}),
              (Lines{"DREF Korvane/SimBrief/UserID = 42", "CMND Korvane/SimBrief/Load"}));
    for (const json& id : {json("12a4"), json(""), json("-5"), json(1.5), json(nullptr)}) {
        SCOPED_TRACE(id.dump());
        EXPECT_EQ(send({{"command", "send_to_atc"}, {"simbrief_id", id}}), Lines{});
    }
    // Of the rejected ids, only the one with a letter is checked for the debug line.
    EXPECT_TRUE(harness->has_line("DEBUG: Invalid SimBrief ID: 12a4"));
    // With no id key at all nothing is sent either.
    EXPECT_EQ(send({{"command", "send_to_atc"}}), Lines{});
}

TEST_F(FlightPlanning, SimbriefImportEditsTheSettingsFileThenReloadsAndImports) {
    test::TempDir xp;
    // Pointing CACHED_XPLANE_PATH at a temporary directory makes the handler build the settings
    // file path under it.
    state().CACHED_XPLANE_PATH.set(xp.path());
    const fs::path modules = xp / "Resources/plugins/FlyWithLua/Modules";
    const fs::path file = modules / "simload_settings.txt";

    // No Modules folder: the edit fails, the import still goes out.
    EXPECT_EQ(send({{"command", "slm_import_simbrief"}, {"simbrief_id", "777"}}),
              Lines{"CMND FlyWithLua/SimloadManager/ImportSimbrief"});
    // The write error is only logged, so the import command still goes out after it.
    EXPECT_TRUE(harness->has_line("DEBUG SLM: Error writing settings file:"));

    fs::create_directories(modules);
    // The reload command precedes the import only when the file actually changes, and the handler
    // reads the file back to log the stored id.
    write_file_atomically(file, "units=kg\nsimbrief_id=1\n");
    EXPECT_EQ(send({{"command", "slm_import_simbrief"}, {"simbrief_id", 777}}),
              (Lines{"CMND FlyWithLua/debugging/reload_scripts",
                     "CMND FlyWithLua/SimloadManager/ImportSimbrief"}));
    EXPECT_EQ(read_file(file), "units=kg\nsimbrief_id=777\n");
    EXPECT_TRUE(harness->has_line("DEBUG SLM: READ_BACK verification: simbrief_id=777"));

    // Already there: no write, no reload.
    EXPECT_EQ(send({{"command", "slm_import_simbrief"}, {"simbrief_id", "777"}}),
              Lines{"CMND FlyWithLua/SimloadManager/ImportSimbrief"});
    // Without an id only the import.
    EXPECT_EQ(send({{"command", "slm_import_simbrief"}}),
              Lines{"CMND FlyWithLua/SimloadManager/ImportSimbrief"});
    // An id that would add lines to the file is refused; the file stays as it was.
    EXPECT_EQ(send({{"command", "slm_import_simbrief"}, {"simbrief_id", "8\nunits=lb"}}),
              Lines{"CMND FlyWithLua/SimloadManager/ImportSimbrief"});
    EXPECT_EQ(read_file(file), "units=kg\nsimbrief_id=777\n");
}

// write_simbrief_id_setting replaces the value on each line whose key, spaces trimmed, is exactly
// simbrief_id. When no such line exists it appends one, adding a missing final newline first. It
// returns false and leaves the file untouched when every matching line already holds the id.
TEST(SimbriefSetting, RewritesEveryIdLineOrAppendsOne) {
    struct Case {
        std::optional<std::string> before;  // nothing: no file yet
        std::string after;
        bool written;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "simbrief_id=42\n", true},
        {"", "simbrief_id=42\n", true},
        {"a=1\nb=2", "a=1\nb=2\nsimbrief_id=42\n", true},
        {"a=1\n", "a=1\nsimbrief_id=42\n", true},
        {"simbrief_id=1\nx=2\n simbrief_id = 3\n", "simbrief_id=42\nx=2\nsimbrief_id=42\n", true},
        {"x=1\nsimbrief_id = 42  \n", "x=1\nsimbrief_id = 42  \n", false},
        {"simbrief_idx=5\n", "simbrief_idx=5\nsimbrief_id=42\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.value_or("<none>"));
        test::TempDir dir;
        const fs::path file = dir / "simload_settings.txt";
        if (c.before) {
            write_file_atomically(file, *c.before);
        }
        // The return value reports whether the file was rewritten.
        EXPECT_EQ(write_simbrief_id_setting(file, "42"), c.written);
        EXPECT_EQ(read_file(file), c.after);
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    test::TempDir dir;
    // A parent directory that does not exist makes the call throw.
    EXPECT_THROW(write_simbrief_id_setting(dir / "missing/simload_settings.txt", "42"),
                 std::exception);
    // A carriage return in the id is refused with std::invalid_argument, so the id cannot split a
    // line of the file.
    EXPECT_THROW(write_simbrief_id_setting(dir / "simload_settings.txt", "4\r2"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace korvane
