// Any thread. Top-level window lookup by class name (Windows). Elsewhere the query cannot be
// made and answers nothing, so callers fall back to the process scan.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::platform {

// true/false when the system answered; nothing when the query itself could not be made.
std::optional<bool> top_level_window_exists(std::string_view window_class);

}  // namespace korvane::platform
