/*
 * Checks get_aircraft_data against a table of codes. A code is matched after trimming and
 * upper-casing. An unknown code falls back to type "default" with the upper-cased code as its
 * name, and an empty or blank code gives "Unknown Aircraft". The table is fixed at 154 rows, and a
 * returned AircraftTypeInfo can be changed without affecting later lookups.
 */
#include "sim/aircraft_data.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct LookupCase {
    const char* code;
    const char* type;
    const char* name;
};

class AircraftLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AircraftLookup, GivesFamilyAndName) {
    const LookupCase& c = GetParam();
    const AircraftTypeInfo info = get_aircraft_data(c.code);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AircraftLookup,
    ::testing::Values(LookupCase{"  a20n ", "airbus", "Airbus A320neo"},
                      LookupCase{"ZZZZ", "default", "ZZZZ"}, LookupCase{"zz9x", "default", "ZZ9X"},
                      LookupCase{"", "default", "Unknown Aircraft"},
                      LookupCase{"   ", "default", "Unknown Aircraft"},
                      LookupCase{"AT72", "default", "ATR 72-500"},
                      LookupCase{"AT75", "default", "ATR 72-500"},
                      LookupCase{"B738", "boeing", "Boeing 737-800"},
                      LookupCase{"E170", "embraer", "Embraer E-jet 170"},
                      LookupCase{"C172", "garmin", "Cessna 172 Skyhawk"},
                      LookupCase{"DH8D", "q400", "Dash 8 Q400"},
                      LookupCase{"GUIM", "default", "Guimbal Cabri G2"},
                      LookupCase{"L1011", "default", "Lockheed L-1011 TriStar"}));

TEST(AircraftTable, HoldsEveryRow) {
    EXPECT_EQ(aircraft_icao_map_size(), 154U);
}

// Editing the first result must leave the second lookup unchanged, so each call returns its own
// value rather than a view into the table.
TEST(AircraftTable, ResultIsACopy) {
    AircraftTypeInfo first = get_aircraft_data("A320");
    first.name = "changed";
    first.type = "boeing";
    EXPECT_EQ(get_aircraft_data("A320"), (AircraftTypeInfo{"airbus", "Airbus A320"}));
}

}  // namespace
}  // namespace korvane
