/*
 * Holds the built-in avionics maker and aircraft tables as function-local statics built on first
 * use, and answers queries by linear scans over them. The string_view members point at string
 * literals, so they stay valid for the whole program. The list getters return sorted copies, while
 * the tables keep their written order.
 */
#include "layouts/aircraft_presets.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace korvane {

const std::vector<ManufacturerPreset>& MANUFACTURERS() {
    static const std::vector<ManufacturerPreset> table{
        {"Garmin", {"G1000", "G3000", "G5000", "G500", "G600"}},
        {"Honeywell", {"Primus Epic", "Primus Apex", "Primus Elite"}},
        {"Airbus", {"EFIS"}},
        {"Boeing", {"EICAS"}},
        {"Generic", {"Generic"}},
    };
    return table;
}

const std::vector<AircraftPreset>& COMMON_AIRCRAFT() {
    static const std::vector<AircraftPreset> table{
        {"E55P", "Garmin", "G1000", "Aerobask_and_SkunkCrafts"},
        {"BE58", "Garmin", "G1000", "Carenado"},
        {"C172", "Garmin", "G1000", "Laminar_Research"},
        {"C182", "Garmin", "G1000", "Carenado"},
        {"SR22", "Garmin", "G1000", "Torquesim"},
        {"TBM9", "Garmin", "G3000", "Hotstart"},
        {"E170", "Honeywell", "Primus Epic", "Tovrel_Ansko"},
        {"E175", "Honeywell", "Primus Epic", "Tovrel_Ansko"},
        {"E190", "Honeywell", "Primus Epic", "Tovrel_Ansko"},
        {"E195", "Honeywell", "Primus Epic", "Tovrel_Ansko"},
        {"A320", "Airbus", "EFIS", "ToLiss"},
        {"A321", "Airbus", "EFIS", "ToLiss"},
        {"A319", "Airbus", "EFIS", "ToLiss"},
        {"B737", "Boeing", "EICAS", "ZIBO"},
        {"B738", "Boeing", "EICAS", "ZIBO"},
        {"B777", "Boeing", "EICAS", "FlightFactor"},
    };
    return table;
}

std::vector<std::string> get_all_manufacturers() {
    std::vector<std::string> names;
    for (const auto& m : MANUFACTURERS()) {
        names.emplace_back(m.name);
    }
    // Sorted by byte order, so the result is Airbus, Boeing, Garmin, Generic, Honeywell rather
    // than table order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> get_panel_types_for_manufacturer(std::string_view name) {
    for (const auto& m : MANUFACTURERS()) {
        if (m.name == name) {
            // The match is exact and case-sensitive, and an unknown maker gives an empty list.
            return {m.panel_types.begin(), m.panel_types.end()};
        }
    }
    return {};
}

std::vector<std::string> get_all_panel_types() {
    // The set removes panel types listed under more than one maker and sorts the rest.
    std::set<std::string> types;
    for (const auto& m : MANUFACTURERS()) {
        types.insert(m.panel_types.begin(), m.panel_types.end());
    }
    return {types.begin(), types.end()};
}

std::optional<AircraftPreset> get_preset_for_icao(std::string_view code) {
    std::string upper(code);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& preset : COMMON_AIRCRAFT()) {
        // An empty code never matches, and the first row with the code wins.
        if (!upper.empty() && preset.icao == upper) {
            return preset;
        }
    }
    return std::nullopt;
}

std::vector<std::string> get_all_icao_codes() {
    std::vector<std::string> codes;
    for (const auto& preset : COMMON_AIRCRAFT()) {
        codes.emplace_back(preset.icao);
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

}  // namespace korvane
