/*
 * Exercises the telemetry layer through its free functions. RREF records go to
 * handle_rref_datagram with a State and a TelemetryThrottle whose clock the test sets, and the
 * test checks the returned JSON text, the State fields and the captured log lines. Table-driven
 * suites cover value encodings, family flag detection and the mode texts and colours each family
 * derives. Later tests cover remembered values, non-finite numbers, throttling and DATA rows.
 * Plug-in info datagrams go through handle_plugin_info with hooks that count bridge stops and
 * resets, and a seeded random run requires every emitted text to parse as JSON.
 */
#include "sim/telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using json = nlohmann::json;
// Float constants feed the non-finite cases of the encoding, detection and random-input tests.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Routes the log into a queue for the test's lifetime; debug lines are kept.
class LogCapture {
  public:
    // The logger takes the debug switch and a logs folder inside the temporary directory;
    // installing it makes it the global sink until the destructor puts nullptr back.
    LogCapture() : logger_(debug_, dir_ / "logs") { install_logger(&logger_); }
    ~LogCapture() { install_logger(nullptr); }
    // Copying is deleted because each copy's destructor would uninstall the shared global logger a
    // second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Draining empties the queue, so each call returns only the lines logged since the previous
    // call; tests call it just to discard earlier output.
    std::vector<std::string> lines() { return logger_.drain(); }

  private:
    // dir_ and debug_ are declared before logger_ so they are built before the constructor's
    // initializer passes them to the logger.
    test::TempDir dir_;
    std::atomic<bool> debug_{true};
    QueueLogger logger_;
};

// Each family is one bit, so a combination such as ZIBO | PHENOM | Q4XP (4 + 8 + 16 = 28) fits in
// one unsigned and tables can compare flag sets with a single equality.
enum Family : unsigned { NONE = 0, TOLISS = 1, XCRAFTS = 2, ZIBO = 4, PHENOM = 8, Q4XP = 16 };

// Writes all five flags, so any bit missing from the mask clears that flag; set_flags(s, NONE)
// resets every detection.
void set_flags(State& s, unsigned flags) {
    s.TOLISS_DETECTED = (flags & TOLISS) != 0;
    s.XCRAFTS_DETECTED = (flags & XCRAFTS) != 0;
    s.ZIBO_DETECTED = (flags & ZIBO) != 0;
    s.PHENOM_DETECTED = (flags & PHENOM) != 0;
    s.Q4XP_DETECTED = (flags & Q4XP) != 0;
}

// Packs the five flags back into the Family bits. It is the inverse of set_flags, so flags_of(s)
// after set_flags(s, m) gives m for any m below 32.
unsigned flags_of(const State& s) {
    return (s.TOLISS_DETECTED ? TOLISS : 0U) | (s.XCRAFTS_DETECTED ? XCRAFTS : 0U) |
           (s.ZIBO_DETECTED ? ZIBO : 0U) | (s.PHENOM_DETECTED ? PHENOM : 0U) |
           (s.Q4XP_DETECTED ? Q4XP : 0U);
}

// Shared fixture: a log capture, a fresh State and a throttle whose clock reads now_, which starts
// at 100 s.
class TelemetryTest : public ::testing::Test {
  protected:
    // Each datagram is sent 1 s after the previous one, so the throttle never holds it back.
    std::optional<std::string> send(std::vector<RrefRecord> records) {
        // Moving the clock forward by a full second keeps every call outside the throttle
        // interval, so send returns text whenever the message has content.
        now_ += 1.0;
        return handle_rref_datagram(records, state_, throttle_);
    }
    // Parses the reply and fails the test if nothing was sent. A null json is returned in that
    // case so that indexing into it does not throw.
    json send_json(std::vector<RrefRecord> records) {
        const auto text = send(std::move(records));
        EXPECT_TRUE(text.has_value());
        return text ? json::parse(*text) : json();
    }

    LogCapture log_;
    State state_{"test"};
    double now_ = 100.0;
    // The lambda captures this, so the throttle sees later writes to now_; throttle_ is declared
    // after now_ so the field it reads already exists.
    TelemetryThrottle throttle_{[this] { return now_; }};
};

// ---- encodings --------------------------------------------------------------------------------

struct EncodingCase {
    // The index picks a row of the dataref table, and key is the JSON field name that row is
    // expected to produce.
    std::int32_t index;
    float value;
    const char* key;
    json expected;
};

class Encodings : public TelemetryTest, public ::testing::WithParamInterface<EncodingCase> {};

// Each case sends a single record and checks both the value and the JSON kind of the resulting
// field.
TEST_P(Encodings, EncodeByTheTable) {
    const EncodingCase& c = GetParam();
    const json message = send_json({{c.index, c.value}});
    ASSERT_TRUE(message.contains(c.key));
    const json& got = message[c.key];
    // Kinds are checked one by one because nlohmann's equality compares numbers by value: 1234 and
    // 1234.0 would compare equal and hide a float/int mix-up.
    EXPECT_EQ(got.is_boolean(), c.expected.is_boolean()) << got;
    EXPECT_EQ(got.is_number_integer(), c.expected.is_number_integer()) << got;
    EXPECT_EQ(got.is_number_float(), c.expected.is_number_float()) << got;
    if (c.expected.is_number_float()) {
        // Two-decimal and raw floats go through float-to-double conversion, so they are compared
        // within 1e-9 rather than exactly.
        EXPECT_NEAR(message[c.key].get<double>(), c.expected.get<double>(), 1e-9);
    } else {
        EXPECT_EQ(message[c.key], c.expected);
    }
}

// Int encoding truncates toward zero, e.g. -0.7 gives 0 and -1500.9 gives -1500. Bool is true only
// above 0.5, so exactly 0.5 gives false. TwoDp rounds 251.456 to 251.46 and keeps 2.0 a float.
INSTANTIATE_TEST_SUITE_P(
    Table, Encodings,
    ::testing::Values(EncodingCase{2, 1234.9F, "alt", 1234},         // int truncates
                      EncodingCase{6, -0.7F, "vvi", 0},              // toward zero
                      EncodingCase{6, -1500.9F, "vvi", -1500},       //
                      EncodingCase{816, 1.0F, "xp_onground", true},  // bool
                      EncodingCase{11, 0.5F, "warn", false},         // not above 0.5
                      EncodingCase{19, 2.0F, "rev1", 2.0},           // 2dp keeps a float
                      EncodingCase{1, 251.456F, "spd", 251.46},      // 2dp rounds
                      EncodingCase{7, 47.25F, "lat", 47.25},         // raw
                      EncodingCase{17, 0.3F, "mach", 0.3}));         // raw float digits

// Int of NaN falls back to the Float kind instead of producing an integer, and 3e30 gives a fixed
// cap of 9.2e18, just below the int64 maximum. Bool of NaN is false, and TwoDp passes NaN through
// unchanged.
TEST(EncodeValue, KeepsKindsAndHandlesNonFiniteAndHugeInts) {
    EXPECT_EQ(encode_value(Encoding::Raw, 0.3F).kind, TelemetryValue::Kind::Float);
    EXPECT_EQ(encode_value(Encoding::Int, NaN).kind, TelemetryValue::Kind::Float);
    EXPECT_EQ(encode_value(Encoding::Int, 3e30F).i, std::int64_t{9200000000000000000});
    EXPECT_FALSE(encode_value(Encoding::Bool, NaN).b);
    EXPECT_TRUE(std::isnan(encode_value(Encoding::TwoDp, NaN).d));
}

TEST_F(TelemetryTest, RawFloatsPrintWithTheirOwnDigitsAndUnknownIndexesAreIgnored) {
    // Indexes 999, -3 and 0 match no row and are skipped, so only mach reaches the message.
    const auto text = send({{17, 0.3F}, {999, 5.0F}, {-3, 1.0F}, {0, 1.0F}});
    ASSERT_TRUE(text);
    // Checks the raw text, not the parsed value: 0.3F must print as the short "0.3" rather than
    // the widened double's long digit string.
    EXPECT_NE(text->find("\"mach\":0.3,"), std::string::npos) << *text;
    const json message = json::parse(*text);
    // With no family flag the message carries sim_type and the G1000 layout, and no type key.
    EXPECT_FALSE(message.contains("type"));
    EXPECT_EQ(message["sim_type"], "xplane");
    EXPECT_EQ(message["layout"], "G1000");
    // The receive time stored in the State is the injected clock reading, which makes exact
    // equality valid.
    EXPECT_EQ(state_.LAST_RREF_PACKET_TIME.load(), now_);
}

TEST_F(TelemetryTest, LaterRecordOfTheSameIndexWins) {
    // Records are applied in order, so the second alt (200) overwrites the first (100).
    EXPECT_EQ(send_json({{2, 100.0F}, {2, 200.0F}})["alt"], 200);
}

// ---- family detection -------------------------------------------------------------------------

struct DetectionCase {
    // name becomes the test's suffix. before and after are Family bit sets, and log holds the
    // exact lines expected from one datagram.
    const char* name;
    unsigned before;
    std::vector<RrefRecord> records;
    unsigned after;
    std::vector<std::string> log;
};

class Detection : public TelemetryTest, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(Detection, SetsFlagsInOrderWithExclusions) {
    const DetectionCase& c = GetParam();
    // The starting flags are forced first so that blocking rules can be tested against families
    // detected earlier.
    set_flags(state_, c.before);
    send(c.records);
    EXPECT_EQ(flags_of(state_), c.after);
    // Comparing the whole drained log also proves that blocked or sub-threshold records log
    // nothing.
    EXPECT_EQ(log_.lines(), c.log);
}

// Detection runs record by record. The first of TOLISS and XCRAFTS to trigger blocks the other,
// and XCRAFTS clears ZIBO, PHENOM and Q4XP and blocks them later. Thresholds differ: 0.0005 on 301
// does not trigger and 0.05 on 201 is not above 0.1. Index 208 is read but never triggers, and
// zero or NaN values set nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Detection,
    ::testing::Values(
        DetectionCase{"toliss", NONE, {{305, 1.0F}}, TOLISS, {"Toliss Aircraft Detected"}},
        DetectionCase{"toliss_tiny_value", NONE, {{301, 0.0005F}}, NONE, {}},
        DetectionCase{"toliss_blocked_by_xcrafts", XCRAFTS, {{301, 5.0F}}, XCRAFTS, {}},
        DetectionCase{"xcrafts_clears_others",
                      ZIBO | PHENOM | Q4XP,
                      {{203, 12.5F}},
                      XCRAFTS,
                      {"X-Crafts Aircraft Detected (Trigger ID: 203, Val: 12.5)"}},
        DetectionCase{"xcrafts_needs_above_0_1", NONE, {{201, 0.05F}}, NONE, {}},
        DetectionCase{"xcrafts_blocked_by_toliss", TOLISS, {{201, 4.0F}}, TOLISS, {}},
        DetectionCase{"xcrafts_208_is_no_trigger", NONE, {{208, 90.0F}}, NONE, {}},
        DetectionCase{"phenom", NONE, {{401, 250.0F}}, PHENOM, {"Phenom 300 Detected"}},
        DetectionCase{"zibo", NONE, {{505, 1.0F}}, ZIBO, {"Zibo/LevelUp 737 Detected"}},
        DetectionCase{"q4xp", NONE, {{601, 1.0F}}, Q4XP, {"Q4XP (Dash 8) Detected"}},
        DetectionCase{"zero_sets_nothing", NONE, {{601, 0.0F}, {505, 0.0F}}, NONE, {}},
        DetectionCase{"nan_sets_nothing", NONE, {{305, NaN}}, NONE, {}},
        DetectionCase{"xcrafts_blocks_the_rest",
                      XCRAFTS,
                      {{505, 1.0F}, {401, 1.0F}, {601, 1.0F}},
                      XCRAFTS,
                      {}},
        DetectionCase{"toliss_first_then_xcrafts_blocked",
                      NONE,
                      {{305, 1.0F}, {201, 5.0F}},
                      TOLISS,
                      {"Toliss Aircraft Detected"}},
        DetectionCase{"xcrafts_first_then_toliss_blocked",
                      NONE,
                      {{201, 1.0F}, {305, 1.0F}},
                      XCRAFTS,
                      {"X-Crafts Aircraft Detected (Trigger ID: 201, Val: 1.0)"}},
        DetectionCase{"zibo_and_phenom_together",
                      NONE,
                      {{501, 1.0F}, {401, 1.0F}},
                      ZIBO | PHENOM,
                      {"Zibo/LevelUp 737 Detected", "Phenom 300 Detected"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 208 lands in the family state's hdg_bug even with no flag set, which later datagrams can
// read.
TEST_F(TelemetryTest, HeadingBugIsStoredWhateverTheFamily) {
    send({{208, 123.5F}});
    EXPECT_EQ(state_.XCRAFTS_STATE.copy().at("hdg_bug"), 123.5);
}

// ---- family rules and colours -----------------------------------------------------------------

struct RulesCase {
    const char* name;
    unsigned flags;
    std::vector<RrefRecord> records;
    // Compared with message.value(key, null), so an absent key fails as null instead of throwing.
    json expected;                    // keys that must have these values
    std::vector<std::string> absent;  // keys that must be missing
};

class FamilyRules : public TelemetryTest, public ::testing::WithParamInterface<RulesCase> {};

// Flags are forced before sending so that each family's rules apply to this datagram alone.
TEST_P(FamilyRules, DeriveModeTextsAndColours) {
    const RulesCase& c = GetParam();
    set_flags(state_, c.flags);
    const json message = send_json(c.records);
    for (const auto& [key, value] : c.expected.items()) {
        EXPECT_EQ(message.value(key, json()), value) << key << " in " << message;
    }
    for (const std::string& key : c.absent) {
        EXPECT_FALSE(message.contains(key)) << key << " in " << message;
    }
}

// With ZIBO, index 509 sets ap and 505 gives LNAV, with layout GENERIC and no speed text. Each
// family maps its own mode indexes to texts: PHENOM 405 value 2 gives LNAV and other values ROL.
// XCRAFTS keeps numeric lat_mode and vert_mode alongside the texts and colours managed modes
// magenta. With no flag, index 10 or 9 selects the generic lat and vert texts, and a heading bug
// of 208 is not copied to xc_hdg_target.
INSTANTIATE_TEST_SUITE_P(
    Table, FamilyRules,
    ::testing::Values(
        RulesCase{"zibo_lnav",
                  ZIBO,
                  {{509, 1.0F}, {505, 1.0F}, {502, 270.0F}, {50, 10.0F}},
                  {{"ap", true},
                   {"lat_mode_text", "LNAV"},
                   {"vert_mode_text", "PITCH"},
                   {"target_hdg", 270.0},
                   {"layout", "GENERIC"},
                   {"lat_color", "green"}},
                  {"spd_mode_text"}},
        RulesCase{"zibo_hdg_sel_app",
                  ZIBO,
                  {{508, 1.0F}, {511, 1.0F}},
                  {{"ap", false}, {"lat_mode_text", "HDG SEL"}, {"vert_mode_text", "GS"}},
                  {}},
        RulesCase{"zibo_vorloc_lvl_chg",
                  ZIBO,
                  {{512, 1.0F}, {507, 1.0F}, {510, 1.0F}},
                  {{"ap", true}, {"lat_mode_text", "VOR/LOC"}, {"vert_mode_text", "LVL CHG"}},
                  {}},
        RulesCase{"toliss_managed",
                  TOLISS,
                  {{305, 1.0F},
                   {306, 0.0F},
                   {304, 1.0F},
                   {308, 1.0F},
                   {309, 1.0F},
                   {301, 123.0F},
                   {303, -700.0F}},
                  {{"ap", true},
                   {"autothrottle", true},
                   {"lat_mode_text", "NAV"},
                   {"vert_mode_text", "SEL"},
                   {"spd_mode_text", "MGD"},
                   {"target_hdg", 123.0},
                   {"target_vs", -700.0}},
                  {}},
        RulesCase{"toliss_selected",
                  TOLISS,
                  {{305, 0.0F}, {306, 1.0F}},
                  {{"ap", false},
                   {"autothrottle", false},
                   {"lat_mode_text", "HDG"},
                   {"vert_mode_text", "MGD"},
                   {"spd_mode_text", "SEL"}},
                  {}},
        RulesCase{"phenom_lnav",
                  PHENOM,
                  {{405, 2.0F}, {402, 90.0F}, {401, 210.0F}},
                  {{"lat_mode_text", "LNAV"},
                   {"vert_mode_text", "ALT"},
                   {"target_hdg", 90.0},
                   {"target_spd", 210.0}},
                  {}},
        RulesCase{"phenom_other_mode",
                  PHENOM,
                  {{405, 7.0F}},
                  {{"lat_mode_text", "ROL"}, {"vert_mode_text", "ALT"}},
                  {}},
        RulesCase{"phenom_without_hnav",
                  PHENOM,
                  {{2, 100.0F}},
                  {{"vert_mode_text", "ALT"}},
                  {"lat_mode_text"}},
        RulesCase{
            "xcrafts_managed",
            XCRAFTS,
            {{212, 22.0F}, {211, 15.0F}, {209, 13.0F}, {210, 1.0F}, {27, 2.0F}, {213, 5000.0F}},
            {{"lat_mode_text", "LNAV"},
             {"vert_mode_text", "PTH"},
             {"spd_mode_text", "SPDE"},
             {"autothrottle", true},
             {"lat_mode", 22},
             {"vert_mode", 15},
             {"target_alt", 5000.0},
             {"lat_color", "magenta"},
             {"vert_color", "magenta"},
             {"spd_color", "magenta"}},
            {}},
        RulesCase{"xcrafts_basic",
                  XCRAFTS,
                  {{212, 5.0F}, {211, 3.0F}, {209, 2.0F}, {210, 0.0F}},
                  {{"lat_mode_text", "ROL"},
                   {"vert_mode_text", "PIT"},
                   {"spd_mode_text", "MAN"},
                   {"autothrottle", false},
                   {"lat_color", "green"},
                   {"vert_color", "green"},
                   {"spd_color", "magenta"}},
                  {}},
        RulesCase{"xcrafts_alt_fms_never_seen_modes",
                  XCRAFTS,
                  {{211, 16.0F}, {209, 1.0F}},
                  {{"vert_mode_text", "ALT"}, {"spd_mode_text", "FMS"}, {"lat_mode", 0}},
                  {"lat_mode_text"}},
        RulesCase{"xcrafts_speed_target_mode",
                  XCRAFTS,
                  {{209, 10.0F}, {211, 0.0F}},
                  {{"spd_mode_text", "SPD_T"}, {"vert_mode", 0}},
                  {"vert_mode_text"}},
        RulesCase{"xcrafts_zero_bug_dropped",
                  XCRAFTS,
                  {{208, 0.0F}, {50, 90.0F}},
                  {{"target_hdg", 90.0}},
                  {"xc_hdg_target"}},
        RulesCase{"xcrafts_bug_kept",
                  XCRAFTS,
                  {{208, 45.0F}, {50, 90.0F}},
                  {{"xc_hdg_target", 45.0}},
                  {}},
        RulesCase{"q4xp_loc_ias",
                  Q4XP,
                  {{27, 3.0F}, {28, 9.0F}},
                  {{"lat_mode_text", "LOC"}, {"vert_mode_text", "IAS"}, {"lat_color", "green"}},
                  {"spd_mode_text"}},
        RulesCase{"q4xp_hdg_asel",
                  Q4XP,
                  {{27, 1.0F}, {28, 1.0F}},
                  {{"lat_mode_text", "HDG"}, {"vert_mode_text", "ASEL"}},
                  {}},
        RulesCase{"q4xp_other",
                  Q4XP,
                  {{27, 8.0F}, {28, 5.0F}},
                  {{"lat_mode_text", "ROL"}, {"vert_mode_text", "PIT"}},
                  {}},
        RulesCase{"generic_off",
                  NONE,
                  {{10, 0.0F}, {9, 0.0F}, {27, 2.0F}, {208, 5.0F}},
                  {{"lat_mode_text", ""}, {"vert_mode_text", ""}, {"spd_mode_text", ""}},
                  {"xc_hdg_target"}},
        RulesCase{"generic_fd_alts",
                  NONE,
                  {{9, 1.0F}, {27, 2.0F}, {28, 0.0F}, {51, 1.0F}},
                  {{"lat_mode_text", "LNAV"},
                   {"vert_mode_text", "PIT ALTS"},
                   {"alt_armed", true},
                   {"layout", "G1000"}},
                  {"spd_mode_text"}},
        RulesCase{"generic_ap_modes",
                  NONE,
                  {{10, 1.0F}, {27, 4.0F}, {28, 5.0F}, {51, 0.0F}},
                  {{"lat_mode_text", "APP"}, {"vert_mode_text", "FLC"}, {"alt_armed", false}},
                  {}},
        RulesCase{"generic_unknown_modes",
                  NONE,
                  {{10, 1.0F}, {27, 7.0F}, {28, 6.0F}},
                  {{"lat_mode_text", ""}, {"vert_mode_text", "PIT"}},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first datagram both detects the family and already uses its rules, so detection runs before
// the mode texts are built.
TEST_F(TelemetryTest, TolissTextFollowsManagedHeadingAfterDetection) {
    EXPECT_EQ(send_json({{305, 1.0F}})["lat_mode_text"], "NAV");
    EXPECT_TRUE(state_.TOLISS_DETECTED);
    EXPECT_EQ(send_json({{305, 0.0F}})["lat_mode_text"], "HDG");
    // Values of other datagrams are kept in the family state.
    EXPECT_EQ(send_json({{2, 100.0F}})["lat_mode_text"], "HDG");
}

// ---- remembered values ------------------------------------------------------------------------

TEST_F(TelemetryTest, MissingTargetsComeFromTheLastSeen) {
    // These targets are stored even though nothing is asserted on this reply; the next datagram
    // carries only alt.
    send({{50, 270.0F}, {29, 12000.0F}});
    const json later = send_json({{2, 100.0F}});
    EXPECT_EQ(later["target_hdg"], 270.0);
    EXPECT_EQ(later["target_alt"], 12000.0);
    // Speed never arrived, so no remembered value exists and the key is left out rather than sent
    // as zero.
    EXPECT_FALSE(later.contains("target_spd"));
    // A family's own targets become the remembered ones too.
    set_flags(state_, ZIBO);
    // 502 is the ZIBO heading target; once sent it replaces the remembered 270 for the datagrams
    // that follow.
    send({{502, 90.0F}});
    EXPECT_EQ(send_json({{2, 100.0F}})["target_hdg"], 90.0);
}

TEST_F(TelemetryTest, GenericModesUseRememberedAutopilotAndArming) {
    // Autopilot (10), arming (51) and modes 27=1 and 28=2 are sent once; the next datagram has
    // only alt.
    send({{10, 1.0F}, {51, 1.0F}, {27, 1.0F}, {28, 2.0F}});
    const json later = send_json({{2, 100.0F}});
    EXPECT_EQ(later["lat_mode_text"], "HDG");
    // The remembered arming flag appends ALTS to the vertical text, giving "ALT ALTS".
    EXPECT_EQ(later["vert_mode_text"], "ALT ALTS");
    // The key name is used exactly as the telemetry code stores it in the ZIBO_STATE map.
    EXPECT_EQ(state_.ZIBO_STATE.copy()["alt_armedl_def"], true);
}

TEST_F(TelemetryTest, XcraftsModesAreRemembered) {
    set_flags(state_, XCRAFTS);
    // Lateral mode 22 and autothrottle 1 are kept in ZIBO_STATE under xc_lat_def and ap_def, so a
    // later datagram without them still reports LNAV.
    send({{212, 22.0F}, {210, 1.0F}, {10, 1.0F}});
    const json later = send_json({{2, 100.0F}});
    EXPECT_EQ(later["lat_mode_text"], "LNAV");
    EXPECT_EQ(later["autothrottle"], true);
    const json z = state_.ZIBO_STATE.copy();
    EXPECT_EQ(z["xc_lat_def"], 22);
    EXPECT_EQ(z["ap_def"], true);
}

TEST_F(TelemetryTest, XcraftsMaxSpeedIsLoggedAsDebug) {
    set_flags(state_, XCRAFTS);
    send({{60, 250.0F}});
    // Index 60 is logged at debug level, which the capture keeps because its debug switch is on;
    // the value is printed as "250.0".
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"DEBUG: Max Speed: 250.0"});
}

// ---- non-finite numbers -----------------------------------------------------------------------

TEST_F(TelemetryTest, NonFiniteNumbersReachClientsAsZero) {
    // NaN, +Inf and -Inf are spread over three encodings: raw lat, int vvi and two-decimal spd.
    const auto text = send({{7, NaN}, {6, Inf}, {1, -Inf}});
    ASSERT_TRUE(text);
    const json message = json::parse(*text);
    EXPECT_EQ(message["lat"], 0.0);
    EXPECT_EQ(message["vvi"], 0.0);
    EXPECT_EQ(message["spd"], 0.0);
    // The text check shows the zero is written as the float 0.0, not the integer 0.
    EXPECT_NE(text->find("\"lat\":0.0"), std::string::npos);
}

TEST(RemoveNans, ReplacesAtAnyDepthAndKeepsTheRest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite doubles sit at the top level, inside an array and inside an object nested in that
    // array. The integer, string and finite float must come through unchanged.
    json in = {{"a", nan}, {"b", {1, inf, "x", {{"c", -inf}}}}, {"d", 7}, {"e", 1.5}};
    const json out = remove_nans(in);
    EXPECT_EQ(out, (json{{"a", 0.0}, {"b", {1, 0.0, "x", {{"c", 0.0}}}}, {"d", 7}, {"e", 1.5}}));
    // remove_nans also accepts ordered_json and a bare scalar.
    EXPECT_EQ(remove_nans(nlohmann::ordered_json(nan)), nlohmann::ordered_json(0.0));
}

// ---- throttle ---------------------------------------------------------------------------------

TEST(TelemetryThrottle, AllowsOnePerIntervalOnTheInjectedClock) {
    double now = 10.0;
    TelemetryThrottle throttle([&] { return now; });
    // A call is allowed only when just over 0.033 s has passed since the last allowed call, and
    // denied calls do not restart the timer. After 10.0331 is allowed, 10.05 (0.0169 later) is
    // denied and 10.07 (0.0369 later) is allowed; had 10.05 restarted the timer, 10.07 would have
    // been only 0.02 after it.
    const std::vector<std::pair<double, bool>> steps{{10.0, true},    {10.010, false},
                                                     {10.033, false}, {10.0331, true},
                                                     {10.05, false},  {10.07, true}};
    for (const auto& [t, allowed] : steps) {
        now = t;
        EXPECT_EQ(throttle.try_acquire(), allowed) << t;
    }
}

// Sets the clock directly instead of calling send, so the two datagrams fall inside one throttle
// interval.
TEST_F(TelemetryTest, TwoDatagramsTenMillisecondsApartGiveOneBroadcastAndBothUpdateTheState) {
    now_ = 50.0;
    EXPECT_TRUE(handle_rref_datagram(std::vector<RrefRecord>{{2, 100.0F}}, state_, throttle_));
    now_ = 50.010;
    // The throttled datagram returns nothing but is still applied: the stored alt becomes 200 and
    // the receive time becomes 50.010.
    EXPECT_FALSE(handle_rref_datagram(std::vector<RrefRecord>{{2, 200.0F}}, state_, throttle_));
    EXPECT_EQ(state_.LAST_XPLANE_DATA.copy()["alt"], 200);
    EXPECT_EQ(state_.LAST_RREF_PACKET_TIME.load(), 50.010);
}

TEST_F(TelemetryTest, EmptyMessageIsNeitherStoredNorBroadcast) {
    // With a family flag set and only an unknown index, no fields are produced. The stored data
    // seeded on the next line must then survive unchanged.
    set_flags(state_, Q4XP);
    state_.LAST_XPLANE_DATA.set(json{{"alt", 1}});
    EXPECT_FALSE(send({{999, 1.0F}}));
    EXPECT_EQ(state_.LAST_XPLANE_DATA.copy(), (json{{"alt", 1}}));
}

// ---- DATA rows --------------------------------------------------------------------------------

TEST(FlightDirector, ReadsRow108Only) {
    State state("test");
    // Row 107 is filled with 9s so that reading the wrong row would show up in the output.
    const std::vector<DataRow> rows{{107, {9, 9, 9, 9, 9, 9, 9, 9}},
                                    {108, {1.0F, 0, 2.5F, -3.0F, 0, 0, 0, 0}}};
    const auto message = flight_director_message(rows, state);
    ASSERT_TRUE(message);
    // From row 108, slot 0 above zero gives fd true, slot 2 gives pitch and slot 3 gives roll. The
    // exact dump also fixes key order and the "-3.0" float form.
    EXPECT_EQ(message->dump(), R"({"fd":true,"fd_pitch":2.5,"fd_roll":-3.0,"layout":"G1000"})");
    state.TOLISS_DETECTED = true;
    // The layout depends on flags: TOLISS switches it to GENERIC, while XCRAFTS keeps G1000.
    EXPECT_EQ((*flight_director_message(rows, state))["layout"], "GENERIC");
    state.TOLISS_DETECTED = false;
    state.XCRAFTS_DETECTED = true;
    EXPECT_EQ((*flight_director_message(rows, state))["layout"], "G1000");
    // Without a row 108 no message is built, and the function leaves LAST_XPLANE_DATA untouched.
    EXPECT_FALSE(flight_director_message(std::span(rows).first(1), state));
    EXPECT_EQ(state.LAST_XPLANE_DATA.copy(), json::object());
}

TEST(FloatText, MatchesTheLogForm) {
    // Whole values keep a trailing ".0". 0.3F widened to double prints all its significant digits,
    // and 1e16 switches to exponent form.
    EXPECT_EQ(float_text(1.0), "1.0");
    EXPECT_EQ(float_text(12.5), "12.5");
    EXPECT_EQ(float_text(static_cast<double>(0.3F)), "0.30000001192092896");
    EXPECT_EQ(float_text(1e16), "1e+16");
    EXPECT_EQ(float_text(-250.0), "-250.0");
}

// ---- plug-in info datagrams -------------------------------------------------------------------

class PluginInfoTest : public ::testing::Test {
  protected:
    // Each hook reads or bumps a fixture field, so tests can choose whether the bridge is running
    // and count stops and resets. layout_type is left unset here.
    PluginInfoHooks hooks() {
        PluginInfoHooks h;
        h.bridge_running = [this] { return bridge_running_; };
        h.stop_bridge = [this] { ++stops_; };
        h.reset_bridge = [this] { ++resets_; };
        h.flight_plan = [this] { return plan_; };
        return h;
    }
    std::optional<PluginInfoOutcome> handle(std::string_view text) {
        return handle_plugin_info(text, state_, hooks());
    }

    LogCapture log_;
    State state_{"test"};
    bool bridge_running_ = true;
    int stops_ = 0;
    int resets_ = 0;
    // An empty plan by default, which the handler does not add to the broadcast.
    json plan_ = json::array();
};

// The object mixes aircraft info, telemetry keys and one unrelated key, "extra", so that one
// datagram tests stripping and relaying together.
constexpr const char* A320_DATAGRAM =
    R"({"aircraft":{"name":"A320 neo","icao":"a20n","author":"Jane Doe & Co.","wpts":3},)"
    R"("spd":100,"alt":5,"hdg":1,"target_spd":1,"target_alt":1,"target_hdg":1,"ap":1,"fd":1,)"
    R"("lat_mode":1,"vert_mode":1,"vvi":1,"pitch":1,"roll":1,"lat_mode_text":"x",)"
    R"("vert_mode_text":"x","spd_mode_text":"x","extra":[1,2]})";

TEST_F(PluginInfoTest, AircraftChangeRecordsResetsAndRelays) {
    set_flags(state_, TOLISS | ZIBO);
    state_.XCRAFTS_STATE.set({{"hdg_bug", 5.0}});
    // The first datagram counts as an aircraft change, since nothing was recorded before.
    const auto outcome = handle(A320_DATAGRAM);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->aircraft_changed);
    EXPECT_FALSE(outcome->xcrafts_detected);
    // Telemetry keys are removed from the relay, "extra" is kept, and readable_name and pfd_type
    // are added to the aircraft object.
    EXPECT_EQ(outcome->broadcast,
              R"({"aircraft":{"name":"A320 neo","icao":"a20n","author":"Jane Doe & Co.",)"
              R"("wpts":3,"readable_name":"Airbus A320neo","pfd_type":"airbus"},"extra":[1,2]})");
    // An aircraft change clears every family flag and the XCRAFTS family state, then stops the
    // running bridge and resets it once each.
    EXPECT_EQ(flags_of(state_), NONE);
    EXPECT_TRUE(state_.XCRAFTS_STATE.copy().empty());
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(resets_, 1);
    EXPECT_EQ(state_.CURRENT_AIRCRAFT_DATA.copy().type, "airbus");
    EXPECT_EQ(state_.CURRENT_AIRCRAFT_DATA.copy().name, "Airbus A320neo");
    EXPECT_EQ(state_.LAST_PLUGIN_INFO.copy()["name"], "A320 neo");
    EXPECT_EQ(state_.LAST_PLUGIN_INFO.copy()["pfd_type"], "airbus");
    // The connect line shows the database key formed from the author and the upper-cased ICAO,
    // along with the chosen type.
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{
                  "X-Plane Plugin Connected: Jane_Doe_Co_A20N (A20N) -> Type: airbus",
                  "[DEBUG] Aircraft change detected (None -> A320 neo). Stopping KVNReceiver..."}));

    // The same aircraft again: nothing is reset.
    set_flags(state_, TOLISS);
    // The same name again is not a change, so flags set in between survive and no hook or log line
    // fires.
    const auto again = handle(A320_DATAGRAM);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->aircraft_changed);
    EXPECT_EQ(flags_of(state_), TOLISS);
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(resets_, 1);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PluginInfoTest, StoppedBridgeIsOnlyReset) {
    // With the bridge reported stopped, the handler resets it without calling stop.
    bridge_running_ = false;
    ASSERT_TRUE(handle(R"({"aircraft":{"name":"C172","icao":"C172"}})"));
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(resets_, 1);
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"X-Plane Plugin Connected: C172 (C172) -> Type: garmin"});
}

TEST_F(PluginInfoTest, DatabaseTypeWinsAndItsFailureIsLogged) {
    PluginInfoHooks h = hooks();
    std::string asked;
    // The database hook receives the author_ICAO key and its answer replaces the type taken from
    // the ICAO.
    h.layout_type = [&](const std::string& key) {
        asked = key;
        return std::optional<std::string>("boeing");
    };
    const auto outcome =
        handle_plugin_info(R"({"aircraft":{"name":"N1","icao":"A20N","author":"Me"}})", state_, h);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(asked, "Me_A20N");
    EXPECT_EQ(json::parse(outcome->broadcast)["aircraft"]["pfd_type"], "boeing");
    // When the database answers, the connect line adds "(DB: boeing)".
    EXPECT_EQ(log_.lines().front(),
              "X-Plane Plugin Connected: Me_A20N (A20N) -> Type: boeing (DB: boeing)");

    // A throwing lookup is caught and logged at debug level, and the ICAO-based type (airbus) is
    // used instead.
    h.layout_type = [](const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("disk I/O error");
    };
    ASSERT_TRUE(
        handle_plugin_info(R"({"aircraft":{"name":"N2","icao":"A20N","author":"Me"}})", state_, h));
    const auto lines = log_.lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "[DEBUG] DB lookup error: disk I/O error");
    EXPECT_EQ(lines[1], "X-Plane Plugin Connected: Me_A20N (A20N) -> Type: airbus");
    // No key (no author): the database is not asked.
    asked.clear();
    h.layout_type = [&](const std::string& key) {
        asked = key;
        return std::optional<std::string>("boeing");
    };
    // Without an author the key is empty, so the hook is skipped and the ICAO-based type applies.
    ASSERT_TRUE(handle_plugin_info(R"({"aircraft":{"name":"N3","icao":"A20N"}})", state_, h));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(state_.CURRENT_AIRCRAFT_DATA.copy().type, "airbus");
}

struct EjetCase {
    const char* datagram;
    bool ejet;
};

class EjetRule : public PluginInfoTest, public ::testing::WithParamInterface<EjetCase> {};

TEST_P(EjetRule, SetsXcraftsAndAddsTheFlightPlan) {
    // ZIBO is preset and a one-entry plan is supplied, so a positive case must both switch
    // families and relay the plan.
    set_flags(state_, ZIBO);
    plan_ = json::array({{{"id", "KJFK"}}});
    const auto outcome = handle(GetParam().datagram);
    ASSERT_TRUE(outcome);
    const json relayed = json::parse(outcome->broadcast);
    EXPECT_EQ(state_.XCRAFTS_DETECTED.load(), GetParam().ejet);
    EXPECT_EQ(outcome->xcrafts_detected, GetParam().ejet);
    EXPECT_EQ(relayed.contains("flight_plan"), GetParam().ejet);
    if (GetParam().ejet) {
        EXPECT_EQ(relayed["flight_plan"], plan_);
        EXPECT_EQ(log_.lines().back(), "X-Crafts Aircraft Detected (via JSON)");
    }
}

// An ICAO of E195 or e170 counts regardless of case, and two name forms count when no usable ICAO
// is given. An ICAO of E2, a lower-case e190 in the name, and a datagram with no aircraft object
// do not count.
INSTANTIATE_TEST_SUITE_P(
    Table, EjetRule,
    ::testing::Values(EjetCase{R"({"aircraft":{"name":"ERJ","icao":"E195"}})", true},
                      EjetCase{R"({"aircraft":{"name":"ERJ","icao":"e170"}})", true},
                      EjetCase{R"({"aircraft":{"name":"X-Crafts E-Jets Family"}})", true},
                      EjetCase{R"({"aircraft":{"name":"My E175 LR","icao":""}})", true},
                      EjetCase{R"({"aircraft":{"name":"ERJ","icao":"E2"}})", false},
                      EjetCase{R"({"aircraft":{"name":"e190 lowercase"}})", false},
                      EjetCase{R"({"other":1})", false}));

TEST_F(PluginInfoTest, EmptyFlightPlanIsNotAdded) {
    // The default empty plan is left out even though the aircraft is detected.
    const auto outcome = handle(R"({"aircraft":{"name":"ERJ","icao":"E190"}})");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(json::parse(outcome->broadcast).contains("flight_plan"));
    // Already X-Crafts: no second detection line.
    log_.lines();
    ASSERT_TRUE(handle(R"({"aircraft":{"name":"ERJ","icao":"E190"}})"));
    // Once the flag is set, repeats report no new detection and log nothing.
    EXPECT_FALSE(handle(R"({"aircraft":{"name":"ERJ","icao":"E190"}})")->xcrafts_detected);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PluginInfoTest, DatagramWithoutAircraftIsRelayedWithoutTelemetryKeys) {
    // Surrounding whitespace is accepted and telemetry keys are stripped even without an aircraft
    // object, leaving only foo.
    const auto outcome = handle(R"(  {"foo":1,"spd":3,"lat_mode_text":"x"} )");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->broadcast, R"({"foo":1})");
    EXPECT_FALSE(outcome->aircraft_changed);
    // No aircraft means the stored plug-in info gets no name.
    EXPECT_TRUE(state_.LAST_PLUGIN_INFO.copy()["name"].is_null());
}

class BadDatagram : public PluginInfoTest, public ::testing::WithParamInterface<std::string> {};

// Each bad input must return nothing and leave flags, resets, stored info and the log unchanged.
TEST_P(BadDatagram, IsDroppedWithoutChangingTheState) {
    set_flags(state_, TOLISS);
    EXPECT_FALSE(handle(GetParam()));
    EXPECT_EQ(flags_of(state_), TOLISS);
    EXPECT_EQ(resets_, 0);
    EXPECT_TRUE(state_.LAST_PLUGIN_INFO.copy()["name"].is_null());
    EXPECT_TRUE(log_.lines().empty());
}

// Covers malformed JSON, an aircraft or aircraft field of the wrong type, raw bytes inside or
// after a string, a non-object top level, empty text, 300 nested arrays, and trailing text after a
// valid object.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDatagram,
    ::testing::Values(std::string("{not json"), std::string("{\"aircraft\":5}"),
                      std::string("{\"aircraft\":null}"),
                      std::string("{\"aircraft\":{\"name\":5}}"),
                      std::string("{\"aircraft\":{\"name\":null}}"),
                      std::string("{\"aircraft\":{\"icao\":[\"A320\"]}}"),
                      std::string("{\"aircraft\":{\"author\":{}}}"),
                      std::string("{\"aircraft\":{\"name\":\"\xff\"}}"),
                      std::string("{\"aircraft\":{\"name\":\"\xed\xa0\x80\"}}"),
                      std::string("{\"aircraft\":{\"name\":\"A\"}}\xc3"), std::string("[1]"),
                      std::string(""), std::string(300, '[') + std::string(300, ']'),
                      std::string("{\"aircraft\":{\"name\":\"A\"}} trailing")));

struct KeyCase {
    const char* author;
    const char* icao;
    const char* key;
};

TEST(AircraftDbKey, SanitisesAndJoins) {
    // Runs of non-alphanumeric characters become a single underscore and leading or trailing ones
    // are dropped. The key is empty when either part is empty or has nothing left, and non-ASCII
    // letters are kept.
    const std::vector<KeyCase> cases{{"Jane Doe & Co.", "A20N", "Jane_Doe_Co_A20N"},
                                     {"", "A20N", ""},
                                     {"Me", "", ""},
                                     {"__a__", "b", "a_b"},
                                     {"X-Crafts", "E195", "X_Crafts_E195"},
                                     {"...", "!!", ""},
                                     {"Zoë  Ltd", "C172", "Zoë_Ltd_C172"}};
    for (const KeyCase& c : cases) {
        EXPECT_EQ(aircraft_db_key(c.author, c.icao), c.key) << c.author << " / " << c.icao;
    }
}

TEST(PluginInfoDatagram, RecognisedByItsBrace) {
    // Only the first non-whitespace character matters: a leading brace marks plug-in info, and
    // whitespace-only text does not qualify.
    EXPECT_TRUE(is_plugin_info_datagram(" \n\t{\"a\":1}"));
    EXPECT_FALSE(is_plugin_info_datagram("RREF,"));
    EXPECT_FALSE(is_plugin_info_datagram("   "));
}

// ---- random input -----------------------------------------------------------------------------

TEST(TelemetryRandomInput, NeverCrashesAndAlwaysSendsValidJson) {
    LogCapture log;
    State state("test");
    double now = 0.0;
    TelemetryThrottle throttle([&] { return now; });
    // A fixed seed makes every run feed the same sequence, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    const std::vector<float> edge_values{NaN, Inf, -Inf, 0.0F, 1.0F, 22.0F, 1e30F, -1e30F, 0.5F};
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<float> any(-1e6F, 1e6F);
    std::vector<RrefRecord> records;
    for (int round = 0; round < 400; ++round) {
        if (pick(rng) < 5) {
            // About one round in twenty, the flags are replaced by a random mask of all five bits.
            set_flags(state, static_cast<unsigned>(pick(rng)) & 31U);
        }
        records.clear();
        // Each datagram holds 20 to 119 records.
        const int count = pick(rng) + 20;
        for (int n = 0; n < count; ++n) {
            // About nine records in ten use a real table index. The rest use multiples of ten from
            // -100 to 890, most of which match no row.
            const auto& row = DATAREF_MAPPING[static_cast<std::size_t>(pick(rng)) % 111];
            const std::int32_t index = pick(rng) < 90 ? row.index : pick(rng) * 10 - 100;
            // About three values in ten come from the edge list of non-finite, zero, huge and
            // threshold values; the rest are uniform in ±1e6.
            const float value =
                pick(rng) < 30
                    ? edge_values[static_cast<std::size_t>(pick(rng)) % edge_values.size()]
                    : any(rng);
            records.push_back({index, value});
        }
        // Steps of 0.01 s or 0.05 s make the throttle both deny and allow, so stored state builds
        // up across throttled datagrams.
        now += pick(rng) < 50 ? 0.01 : 0.05;
        if (const auto text = handle_rref_datagram(records, state, throttle)) {
            EXPECT_TRUE(json::accept(*text)) << *text;
        }
        // Draining each round keeps the log queue from growing across 400 rounds.
        log.lines();
    }

    const std::vector<std::string> seeds{
        A320_DATAGRAM, R"({"aircraft":{"name":"ERJ","icao":"E195","author":"X"}})",
        R"({"aircraft":{}})", R"({"x":[1,{"y":null}]})"};
    // Only flight_plan is set, so the remaining hooks are default-constructed.
    PluginInfoHooks hooks;
    hooks.flight_plan = [] { return json::array({1}); };
    for (int round = 0; round < 2000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(pick(rng)) % seeds.size()];
        const int edits = pick(rng) % 6;
        for (int e = 0; e < edits && !text.empty(); ++e) {
            // Up to five random bytes are overwritten per round, which produces both broken and
            // still-valid JSON.
            const std::size_t at = static_cast<std::size_t>(rng()) % text.size();
            text[at] = static_cast<char>(rng() & 0xFF);
        }
        if (const auto outcome = handle_plugin_info(text, state, hooks)) {
            // Whatever the handler accepts must be relayed as text that parses as JSON.
            EXPECT_TRUE(json::accept(outcome->broadcast)) << outcome->broadcast;
        }
        log.lines();
    }
}

}  // namespace
}  // namespace korvane
