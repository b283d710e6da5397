// Any thread. Text helpers for bytes from outside the program; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Like a lenient UTF-8 decode: keeps the well-formed sequences and drops every byte that is not
// part of one (overlong forms, surrogates and code points past U+10FFFF included).
std::string drop_invalid_utf8(std::string_view bytes);

// Whether every byte belongs to a well-formed sequence (by the same rules).
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvane
