// Test helper: an environment lookup that sees only the variables given.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace korvane::test {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

}  // namespace korvane::test
