// Simulated X-Plane: the scripted flight and the aircraft families it can pretend to be.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvane::sim_tool {

struct AircraftIdentity {
    std::string name;
    std::string icao;
    std::string author;
};

enum class Family { Generic, ToLiss, Zibo, XCrafts, Phenom, Q4XP };

// "generic", "toliss", "zibo", "xcrafts", "phenom", "q4xp"; false for anything else.
bool parse_family(std::string_view text, Family& out);
std::string_view family_name(Family family);
AircraftIdentity identity_of(Family family);

// Take-off roll, climb, a turn, then cruise, as a function of seconds since start. Values
// written by DREF replace the script's value for that key from then on.
class ScriptedFlight {
  public:
    explicit ScriptedFlight(Family family) : family_(family) {}

    void set_family(Family family) { family_ = family; }
    Family family() const { return family_; }

    // The value of a telemetry key at time `t`; unknown keys are 0.
    float value(std::string_view key, double t) const;
    void override_value(const std::string& key, float value) { overrides_[key] = value; }

  private:
    float scripted(std::string_view key, double t) const;
    float family_value(std::string_view key, double t) const;

    Family family_;
    std::map<std::string, float, std::less<>> overrides_;
};

}  // namespace korvane::sim_tool
