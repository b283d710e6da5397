/*
 * Tests JsonSettingsStore, a key-value store kept as one JSON object in a file, and the helpers
 * that convert stored values. Each get and set rereads the file, so edits made by others between
 * calls are kept. Content that is not a JSON object reads as empty, and problem() names the
 * reason. The fixture gives every test a fresh temporary folder and a store on settings.json
 * inside it, which does not exist until the first set.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

class SettingsFile : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path file = dir / "settings.json";
    // Members initialise in declaration order, so the store is declared after file, which it
    // needs.
    JsonSettingsStore store{file};
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndFirstSetCreatesOneKey) {
    // With no file, get returns the given default, or 0 when none is given. problem() stays empty
    // because a missing file is not treated as a problem.
    EXPECT_EQ(store.get_reg_value("WSPort", 8080), json(8080));
    EXPECT_EQ(store.get_reg_value("Anything"), json(0));
    EXPECT_EQ(store.problem(), "");

    store.set_reg_value("Language", "de");
    // The first set creates the file holding just that one key.
    EXPECT_EQ(json::parse(read_text(file)), (json{{"Language", "de"}}));
}

TEST_F(SettingsFile, UnusableContentReadsAsEmptyAndSetReplacesIt) {
    struct Case {
        const char* content;
        const char* problem;
    };
    // Each bad content reads as empty, so get returns the default, and its problem text tells
    // invalid JSON apart from valid JSON that is not an object. An empty file counts as invalid
    // JSON. The set that follows discards the bad content and writes a one-key object.
    for (const Case& c :
         {Case{"{not json", "is not valid JSON"}, Case{"[1, 2, 3]", "does not hold a JSON object"},
          Case{"\"text\"", "does not hold a JSON object"}, Case{"", "is not valid JSON"}}) {
        SCOPED_TRACE(c.content);
        write_text(file, c.content);
        EXPECT_EQ(store.get_reg_value("DebugMode", 7), json(7));
        EXPECT_EQ(store.problem(), c.problem);
        store.set_reg_value("DebugMode", 1);
        EXPECT_EQ(json::parse(read_text(file)), (json{{"DebugMode", 1}}));
    }
}

TEST_F(SettingsFile, EverySetRereadsAndKeepsTypesAndOtherKeys) {
    store.set_reg_value("WSPort", 9001);
    store.set_reg_value("DebugMode", true);
    // Another writer (or the user) changes the file between our calls.
    json outside = json::parse(read_text(file));
    outside["SimBriefID"] = "12345";
    write_text(file, outside.dump());
    // This set rereads the file, so the key added from outside survives. The integer and bool set
    // earlier keep their JSON types instead of becoming strings.
    store.set_reg_value("CaptainName", "Zoë Ångström");

    EXPECT_EQ(store.get_reg_value("WSPort"), json(9001));
    EXPECT_EQ(store.get_reg_value("DebugMode"), json(true));
    EXPECT_EQ(store.get_reg_value("SimBriefID"), json("12345"));
    EXPECT_EQ(store.get_reg_value("CaptainName"), json("Zoë Ångström"));
}

TEST_F(SettingsFile, WrittenIndentedByFourWithNonAsciiEscaped) {
    store.set_reg_value("Company", "Zoë ✈ 😀");
    EXPECT_EQ(read_text(file), "{\n    \"Company\": \"Zo\\u00eb \\u2708 \\ud83d\\ude00\"\n}");
}

TEST_F(SettingsFile, UnwritableFolderLosesTheValueQuietly) {
    // The parent of this path will be a regular file, so the write fails without throwing, and the
    // later get falls back to its default.
    JsonSettingsStore nowhere(dir / "file-not-folder" / "settings.json");
    write_text(dir / "file-not-folder", "x");
    nowhere.set_reg_value("WSPort", 9000);
    EXPECT_EQ(nowhere.get_reg_value("WSPort", 8080), json(8080));
}

TEST_F(SettingsFile, InvalidUtf8ValueIsLostWithoutDamagingTheFile) {
    store.set_reg_value("Language", "fr");
    // A string that is not valid UTF-8 cannot be serialised, so this set is dropped and the file
    // keeps the Language value.
    store.set_reg_value("Company", std::string("bad \xff\xfe"));
    EXPECT_EQ(store.get_reg_value("Language"), json("fr"));
    EXPECT_EQ(store.get_reg_value("Company", ""), json(""));
}

struct PortCase {
    json stored;
    std::uint16_t expected;
};

class WsPortLookup : public ::testing::TestWithParam<PortCase> {};

// A discarded json marks the case where WSPort is never set. Numbers and numeric strings, with
// spaces trimmed, become the port, and a whole float such as 9003.0 is accepted. Other text, null,
// arrays and values outside 1 to 65535 fall back to 8080.
TEST_P(WsPortLookup, ConvertsOrFallsBackTo8080) {
    TempDir dir;
    JsonSettingsStore store(dir / "settings.json");
    if (!GetParam().stored.is_discarded()) {
        store.set_reg_value("WSPort", GetParam().stored);
    }
    EXPECT_EQ(lookup_ws_port(store), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsPortLookup,
    ::testing::Values(PortCase{json::value_t::discarded, 8080}, PortCase{9000, 9000},
                      PortCase{"9000", 9000}, PortCase{" 9002 ", 9002}, PortCase{"abc", 8080},
                      PortCase{"90a", 8080}, PortCase{"", 8080}, PortCase{nullptr, 8080},
                      PortCase{json::array({9000}), 8080}, PortCase{0, 8080}, PortCase{-5, 8080},
                      PortCase{70000, 8080}, PortCase{65535, 65535}, PortCase{9003.0, 9003}));

TEST(SettingsConversion, ToBoolAndText) {
    struct Case {
        json value;
        bool as_bool;
        const char* as_text;
    };
    // For bool, numbers are true when non-zero, and strings are false only for empty, "0" and
    // "false"; null is false. For text, strings come back without quotes, numbers and bools in
    // their JSON form, and null as empty text.
    for (const Case& c :
         {Case{0, false, "0"}, Case{1, true, "1"}, Case{true, true, "true"}, Case{"0", false, "0"},
          Case{"1", true, "1"}, Case{"", false, ""}, Case{"false", false, "false"},
          Case{"yes", true, "yes"}, Case{nullptr, false, ""}, Case{12345, true, "12345"}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(setting_to_bool(c.value), c.as_bool);
        EXPECT_EQ(setting_to_text(c.value), c.as_text);
    }
}

}  // namespace
}  // namespace korvane
