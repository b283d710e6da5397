// Network thread. Reading client command arguments: a value that does not convert throws
// std::invalid_argument, which the session reports as "Error processing command: {e}".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A number, a boolean (0/1) or a text holding a whole decimal number ("12.5", " 3 ", "1e3").
double to_number(const nlohmann::json& value);
// An integer, a number (truncated towards zero), a boolean or a text holding a whole integer.
std::int64_t to_integer(const nlohmann::json& value);
// Text as it is; null as empty; anything else as its JSON text.
std::string to_text(const nlohmann::json& value);

// The member when present (null counts as present); nothing otherwise or when the message is
// not an object.
const nlohmann::json* member(const nlohmann::json& message, std::string_view key);

// The text without surrounding white space.
std::string_view trim_space(std::string_view text);

// True when the text holds a line break or another control character, which would let one
// value turn into several lines of a file or of a line protocol.
bool has_control_characters(std::string_view text);

}  // namespace korvane
