/*
 * Converts loosely typed JSON command arguments into numbers, integers and text, and throws
 * std::invalid_argument with a short rendering of the value when no conversion fits. trim_space
 * and shown support the converters, while member and has_control_characters let handlers look up
 * arguments and refuse text that would span several lines.
 */
#include "server/command_values.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {}  // namespace

// All-space text gives an empty view; once `first` is found, find_last_not_of is sure to find a
// character at or after it, so the length is never negative.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

namespace {

std::string shown(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    constexpr std::size_t limit = 80;
    if (text.size() > limit) {
        text = text.substr(0, limit) + "...";
    }
    return text;
}

}  // namespace

double to_number(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        std::string_view text = trim_space(value.get_ref<const std::string&>());
        // A lone "+" is left in place so that from_chars rejects it, and "+-5" keeps its plus so
        // that it fails instead of becoming -5.
        if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
            text.remove_prefix(1);  // from_chars takes no plus sign
        }
        double result = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
        // The whole trimmed text must be consumed: "12abc" parses 12 but leaves `end` short of the
        // text's end, so it falls through to the throw.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            return result;
        }
    }
    throw std::invalid_argument("could not convert " + shown(value) + " to a number");
}

std::int64_t to_integer(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        // Unsigned JSON integers above INT64_MAX would wrap in get<std::int64_t>, so they are
        // refused first.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw std::invalid_argument(shown(value) + " is too large");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 9.2e18 stays below INT64_MAX (about 9.22e18), so the truncated value always fits the
        // cast; for example, -2.7 gives -2.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            throw std::invalid_argument("cannot convert " + shown(value) + " to an integer");
        }
        return static_cast<std::int64_t>(std::trunc(number));
    }
    if (value.is_string()) {
        std::string_view text = trim_space(value.get_ref<const std::string&>());
        if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
            text.remove_prefix(1);
        }
        std::int64_t result = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
        // "12.5" stops parsing at the dot, so this text is refused, although the number 12.5 is
        // accepted and truncated above.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            return result;
        }
    }
    throw std::invalid_argument("invalid literal for an integer: " + shown(value));
}

std::string to_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* member(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) {
        return nullptr;
    }
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
}

bool has_control_characters(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above are not flagged, so UTF-8 text passes, while a tab counts.
        if (u < 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace korvane
