/*
 * Keeps settings as one JSON object in a file and converts stored values into the types callers
 * need. Every read reopens and parses the whole file through read_object. Every write reads the
 * current object, changes one key and rewrites the file through write_file_atomically, so the file
 * is the only state kept. The setting_to_* helpers accept values of any JSON type, because a file
 * may hold numbers as text or flags as numbers.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/constants.hpp"
#include "core/file_util.hpp"

namespace korvane {

JsonSettingsStore::JsonSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

// Every failure returns an empty object, so callers get their defaults. `problem` is set only for
// a file that exists but cannot be opened, fails to parse or is not an object; it stays untouched
// for a missing file.
nlohmann::json JsonSettingsStore::read_object(std::string* problem) const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (problem != nullptr && std::filesystem::exists(file_, ec)) {
            *problem = "cannot be read";
        }
        return nlohmann::json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions turned off marks bad input as discarded instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) {
        if (problem != nullptr) {
            *problem = "is not valid JSON";
        }
        return nlohmann::json::object();
    }
    if (!parsed.is_object()) {
        if (problem != nullptr) {
            *problem = "does not hold a JSON object";
        }
        return nlohmann::json::object();
    }
    return parsed;
}

std::string JsonSettingsStore::problem() const {
    std::string problem;
    read_object(&problem);
    return problem;
}

nlohmann::json JsonSettingsStore::get_reg_value(std::string_view key,
                                                const nlohmann::json& fallback) const {
    const nlohmann::json object = read_object(nullptr);
    // The stored value comes back in whatever JSON type it has, and the fallback's type is not
    // enforced, which is why readers go through the setting_to_* helpers.
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

void JsonSettingsStore::set_reg_value(std::string_view key, const nlohmann::json& value) {
    try {
        // A file that reads as empty (missing, unparsable or not an object) is replaced by an
        // object holding just this key, so writing over an unparsable file discards its old
        // contents.
        nlohmann::json object = read_object(nullptr);
        object[std::string(key)] = value;
        // Indent 4 with non-ASCII escaped, so any editor and any older reader can open it.
        const std::string text = object.dump(4, ' ', true);
        std::error_code ec;
        // A creation error is ignored here; only an exception from the write reaches the catch
        // below.
        std::filesystem::create_directories(file_.parent_path(), ec);
        write_file_atomically(file_, text);
    } catch (const std::exception&) {
        // The store never reports errors; a value that cannot be written is lost.
    }
}

std::optional<std::int64_t> setting_to_int(const nlohmann::json& value) {
    // Booleans count as 1 and 0, so flags stored either way convert alike.
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // d != d is true only for NaN, and the ±9e18 bound keeps the cast inside the int64 range
        // (about ±9.22e18). The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
        if (d != d || d > 9.0e18 || d < -9.0e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        const auto is_space = [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) != 0;
        };
        while (!text.empty() && is_space(text.front())) {
            text.remove_prefix(1);
        }
        while (!text.empty() && is_space(text.back())) {
            text.remove_suffix(1);
        }
        // from_chars rejects a leading '+', so it is dropped here; " +42 " parses as 42.
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
        }
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        // The whole trimmed text must be a number: "12abc" stops early and answers nullopt, as
        // does a value beyond the int64 range.
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

bool setting_to_bool(const nlohmann::json& value) {
    if (value.is_string()) {
        // A flag written as text by hand ("0", "false") means off, not "non-empty text".
        if (const auto n = setting_to_int(value)) {
            return *n != 0;
        }
        std::string lower = value.get<std::string>();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return !lower.empty() && lower != "false" && lower != "no" && lower != "off";
    }
    if (const auto n = setting_to_int(value)) {
        return *n != 0;
    }
    // For the remaining types, null is off, and arrays and objects are on when they have elements.
    return !value.is_null() && !value.empty();
}

std::string setting_to_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "";
    }
    // Non-text values come back as compact JSON, so 5 gives "5" and true gives "true".
    return value.dump();
}

std::uint16_t lookup_ws_port(const SettingsStore& store) {
    const auto port = setting_to_int(store.get_reg_value("WSPort", DEFAULT_WS_PORT));
    // A missing key yields the default through the fallback. Text such as "8081" is accepted,
    // while 0, 70000 or non-numeric text fall back to the default.
    if (!port || *port < 1 || *port > 65535) {
        return DEFAULT_WS_PORT;
    }
    return static_cast<std::uint16_t>(*port);
}

}  // namespace korvane
