/*
 * Checks the dataref table as a whole and row by row. DATAREF_MAPPING holds 111 rows with distinct
 * indexes and keys, non-empty paths of at most 400 characters, and no row 302. A row's frequency
 * is 60 when its index is in HIGH_FREQ_IDS and 30 otherwise, and subscription_frequency must
 * agree. The encoding column must equal encoding_for_key(key), and find_dataref_row is
 * spot-checked on known indexes and must return null for unknown ones.
 */
#include "sim/dataref_mapping.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvane {
namespace {

TEST(DatarefMapping, HoldsEveryRowOnceWithUniqueIndexesAndKeys) {
    EXPECT_EQ(DATAREF_MAPPING.size(), 111U);
    std::set<std::int32_t> indexes;
    std::set<std::string_view> keys;
    for (const DatarefRow& row : DATAREF_MAPPING) {
        EXPECT_TRUE(indexes.insert(row.index).second) << row.index;
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        EXPECT_FALSE(row.path.empty()) << row.index;
        EXPECT_LE(row.path.size(), 400U) << row.index;
    }
    // 302 has no row, although neighbouring indexes such as 309 do.
    EXPECT_EQ(indexes.count(302), 0U);
}

TEST(DatarefMapping, FrequencyFollowsHighFrequencyIds) {
    const std::set<std::int32_t> high(HIGH_FREQ_IDS.begin(), HIGH_FREQ_IDS.end());
    // Comparing the sizes catches a duplicate id in HIGH_FREQ_IDS, which the set would otherwise
    // silently merge.
    EXPECT_EQ(high.size(), HIGH_FREQ_IDS.size());
    for (const DatarefRow& row : DATAREF_MAPPING) {
        EXPECT_EQ(row.frequency, high.count(row.index) ? 60 : 30) << row.index;
        EXPECT_EQ(subscription_frequency(row.index), row.frequency) << row.index;
    }
    for (const std::int32_t id : HIGH_FREQ_IDS) {
        // Every high-frequency id must name a real row, so the list cannot drift away from the
        // table.
        EXPECT_NE(find_dataref_row(id), nullptr) << id;
    }
}

TEST(DatarefMapping, EncodingColumnFollowsTheKeyRule) {
    for (const DatarefRow& row : DATAREF_MAPPING) {
        EXPECT_EQ(encoding_for_key(row.key), row.encoding) << row.key;
    }
    // Keys without a row that the rule still covers.
    EXPECT_EQ(encoding_for_key("toliss_target_spd"), Encoding::Raw);
    EXPECT_EQ(encoding_for_key("toliss_target_alt"), Encoding::Raw);
    // fd_pitch gives TwoDp while some_fd_thing gives Bool, so the rule is not a plain test for
    // "fd" anywhere in the key. A key matching nothing, such as unknown, falls back to TwoDp.
    EXPECT_EQ(encoding_for_key("fd_pitch"), Encoding::TwoDp);
    EXPECT_EQ(encoding_for_key("some_fd_thing"), Encoding::Bool);
    EXPECT_EQ(encoding_for_key("unknown"), Encoding::TwoDp);
}

struct RowCase {
    std::int32_t index;
    const char* path;
    const char* key;
    Encoding encoding;
    std::int32_t frequency;
};

class DatarefRowLookup : public ::testing::TestWithParam<RowCase> {};

TEST_P(DatarefRowLookup, FindsTheRowByIndex) {
    const RowCase& c = GetParam();
    const DatarefRow* row = find_dataref_row(c.index);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->index, c.index);
    EXPECT_EQ(row->path, c.path);
    EXPECT_EQ(row->key, c.key);
    EXPECT_EQ(row->encoding, c.encoding);
    EXPECT_EQ(row->frequency, c.frequency);
}

// The rows are taken from each index range. The frequencies follow the HIGH_FREQ_IDS rule: for
// example, 15 (n1) is 30 while 207 is 60.
INSTANTIATE_TEST_SUITE_P(
    SpotChecks, DatarefRowLookup,
    ::testing::Values(
        RowCase{1, "sim/cockpit2/gauges/indicators/airspeed_kts_pilot", "spd", Encoding::TwoDp, 60},
        RowCase{2, "sim/cockpit2/gauges/indicators/altitude_ft_pilot", "alt", Encoding::Int, 60},
        RowCase{7, "sim/flightmodel/position/latitude", "lat", Encoding::Raw, 60},
        RowCase{15, "sim/cockpit2/engine/indicators/N1_percent[0]", "n1", Encoding::Raw, 30},
        RowCase{19, "sim/cockpit2/engine/actuators/prop_mode[0]", "rev1", Encoding::TwoDp, 30},
        RowCase{11, "sim/cockpit2/annunciators/master_caution", "warn", Encoding::Bool, 30},
        RowCase{54, "sim/cockpit/autopilot/current_altitude", "ap_current_alt", Encoding::Raw, 30},
        RowCase{207, "XCrafts/FMOD/TOD_alert", "xc_tod_alert", Encoding::Int, 60},
        RowCase{208, "XCrafts/ERJ/MFD/Heading_Bug", "xc_hdg_target", Encoding::Raw, 30},
        RowCase{309, "AirbusFBW/ATHRmode", "toliss_athr", Encoding::Int, 60},
        RowCase{405, "aerobask/autopilot/mode_hnav", "ph_hnav", Encoding::Int, 30},
        RowCase{512, "laminar/B738/autopilot/vorloc_status", "zibo_vorloc", Encoding::Int, 60},
        RowCase{601, "FJS/Q4XP/AFCS/AP_Engaged", "q4xp_ap_engaged", Encoding::Bool, 60},
        RowCase{728, "FlyWithLua/SimLoadManager/loadsheet/actual_payload", "ls_actual_payload",
                Encoding::TwoDp, 30},
        RowCase{816, "sim/flightmodel/failures/onground_any", "xp_onground", Encoding::Bool, 30},
        RowCase{852, "walkaround/toggle_WalkCabin", "wa_cabin_val", Encoding::TwoDp, 30}));

TEST(DatarefMapping, FirstAndLastRowsKeepSubscriptionOrder) {
    EXPECT_EQ(DATAREF_MAPPING.front().index, 1);
    // The third row is index 120, so the table keeps subscription order rather than index order,
    // and a lookup by index cannot rely on position.
    EXPECT_EQ(DATAREF_MAPPING[2].index, 120);
    EXPECT_EQ(DATAREF_MAPPING.back().index, 852);
}

TEST(DatarefMapping, UnknownIndexesHaveNoRow) {
    // The indexes checked are below the first index, the gap at 302, one past the last index 852,
    // and far out of range.
    for (const std::int32_t index : {-1, 0, 302, 853, 100000}) {
        EXPECT_EQ(find_dataref_row(index), nullptr) << index;
    }
}

}  // namespace
}  // namespace korvane
