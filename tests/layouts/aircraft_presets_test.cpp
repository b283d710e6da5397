/*
 * Tests the aircraft preset tables. The full lists of manufacturers, panel types and ICAO codes
 * are sorted by character code, so G500 precedes G5000, while the panel types for one manufacturer
 * keep their table order. Manufacturer lookup is case-sensitive and code lookup is not, so e170 is
 * found. Empty or unknown codes give no preset.
 */
#include "layouts/aircraft_presets.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Strings = std::vector<std::string>;

TEST(AircraftPresets, ListsAreSortedByCharacterCode) {
    EXPECT_EQ(get_all_manufacturers(),
              (Strings{"Airbus", "Boeing", "Garmin", "Generic", "Honeywell"}));
    EXPECT_EQ(get_all_panel_types(),
              (Strings{"EFIS", "EICAS", "G1000", "G3000", "G500", "G5000", "G600", "Generic",
                       "Primus Apex", "Primus Elite", "Primus Epic"}));
    const Strings codes = get_all_icao_codes();
    EXPECT_EQ(codes.size(), 16u);
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
}

TEST(AircraftPresets, LookupsByNameAndCode) {
    EXPECT_EQ(get_panel_types_for_manufacturer("Garmin"),
              (Strings{"G1000", "G3000", "G5000", "G500", "G600"}));
    EXPECT_TRUE(get_panel_types_for_manufacturer("garmin").empty());
    const auto e170 = get_preset_for_icao("e170");
    ASSERT_TRUE(e170);
    EXPECT_EQ(e170->manufacturer, "Honeywell");
    EXPECT_EQ(e170->panel_type, "Primus Epic");
    EXPECT_EQ(e170->editor, "Tovrel_Ansko");
    EXPECT_FALSE(get_preset_for_icao(""));
    EXPECT_FALSE(get_preset_for_icao("ZZZZ"));
}

}  // namespace
}  // namespace korvane
