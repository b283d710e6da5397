// Any thread. Comparing version texts of add-ons and of the server itself; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Whether `remote` is newer than `local`. Empty texts are never newer; a date-style local
// version ("2025.", "2026.") is older than any version of another style; otherwise the texts
// are compared part by part (numbers as numbers, letters by character code), and a longer list
// of equal parts is newer.
bool is_new_version_available(std::string_view local, std::string_view remote);

// The build number: the integer after the last "." (the whole text when there is none);
// nothing when that is not an integer.
std::optional<long long> build_number(std::string_view version);

}  // namespace korvane
