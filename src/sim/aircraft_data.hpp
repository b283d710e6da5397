// Any thread. The ICAO type table: which display family and readable name suit an aircraft.
// Lookups never fail: unknown codes fall back to the default family.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view PFD_TYPE_AIRBUS = "airbus";
inline constexpr std::string_view PFD_TYPE_BOEING = "boeing";
inline constexpr std::string_view PFD_TYPE_EMBRAER = "embraer";
inline constexpr std::string_view PFD_TYPE_GARMIN = "garmin";
inline constexpr std::string_view PFD_TYPE_Q400 = "q400";
inline constexpr std::string_view PFD_TYPE_DEFAULT = "default";

struct AircraftTypeInfo {
    std::string type;
    std::string name;

    bool operator==(const AircraftTypeInfo&) const = default;
};

// Upper-cases and trims the code before the lookup; the result is a fresh copy.
AircraftTypeInfo get_aircraft_data(std::string_view icao);

// Number of rows in the table (for checks of the table itself).
std::size_t aircraft_icao_map_size();

}  // namespace korvane
