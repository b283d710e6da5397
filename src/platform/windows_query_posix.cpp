/*
 * Off Windows, the window query always answers "cannot ask".
 */
#include "platform/windows_query.hpp"

namespace korvane::platform {

std::optional<bool> top_level_window_exists(std::string_view) {
    return std::nullopt;
}

}  // namespace korvane::platform
