// Any thread. Built-in presets for an aircraft's metadata: avionics makers with their panel
// types and common aircraft by ICAO code. Pure data; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

struct ManufacturerPreset {
    std::string_view name;
    std::vector<std::string_view> panel_types;
};

struct AircraftPreset {
    std::string_view icao;
    std::string_view manufacturer;
    std::string_view panel_type;
    std::string_view editor;
};

const std::vector<ManufacturerPreset>& MANUFACTURERS();
const std::vector<AircraftPreset>& COMMON_AIRCRAFT();

std::vector<std::string> get_all_manufacturers();
std::vector<std::string> get_panel_types_for_manufacturer(std::string_view name);
std::vector<std::string> get_all_panel_types();
std::optional<AircraftPreset> get_preset_for_icao(std::string_view code);
std::vector<std::string> get_all_icao_codes();

}  // namespace korvane
