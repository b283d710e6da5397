/*
 * Loads the deployment settings from a JSON object file, then lets KORVANE_<name> environment
 * variables override them, collecting each problem as a warning line rather than failing. Only
 * names in DEPLOYMENT_NAMES are kept, and get hands out an empty text for any name never set.
 */
#include "core/deployment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/constants.hpp"
#include "core/file_util.hpp"

namespace korvane {

bool is_secret_deployment_name(std::string_view name) {
    return name == "FTP_PASS" || name == "API_SECRET" || name == "XOR_KEY";
}

namespace {

bool known_name(std::string_view name) {
    return std::find(DEPLOYMENT_NAMES.begin(), DEPLOYMENT_NAMES.end(), name) !=
           DEPLOYMENT_NAMES.end();
}

}  // namespace

DeploymentConfig DeploymentConfig::load(const std::filesystem::path& file, const EnvLookup& env) {
    DeploymentConfig config;
    const std::string where = file.string();
    if (const auto text = read_file(file)) {
        // Parsing without exceptions marks bad JSON as discarded, so a broken file only adds a
        // warning.
        const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            config.warnings_.push_back(
                fmt::format("[Config] {} is not a JSON object; publishing-server features stay off "
                            "unless set by KORVANE_* variables",
                            where));
        } else {
            for (const auto& [name, value] : parsed.items()) {
                if (!known_name(name)) {
                    config.warnings_.push_back(
                        fmt::format("[Config] {}: unknown name \"{}\" ignored", where, name));
                } else if (value.is_string()) {
                    config.values_[name] = value.get<std::string>();
                } else if (!value.is_null()) {
                    config.warnings_.push_back(fmt::format(
                        "[Config] {}: \"{}\" must be text; it is not configured", where, name));
                }
            }
        }
    } else {
        std::error_code ec;
        // This only chooses the wording: an existing but unreadable file gives "Cannot read", and
        // an absent one gives "No".
        const bool present = std::filesystem::exists(file, ec);
        config.warnings_.push_back(fmt::format(
            "[Config] {} {}; publishing-server features stay off unless set by KORVANE_* "
            "variables",
            present ? "Cannot read" : "No", where));
    }
    // Variables are read even when the file failed, and a variable's value replaces the file's, an
    // empty value included.
    for (std::string_view name : DEPLOYMENT_NAMES) {
        if (const auto value = env(("KORVANE_" + std::string(name)).c_str())) {
            config.values_[std::string(name)] = *value;
        }
    }
    return config;
}

const std::string& DeploymentConfig::get(std::string_view name) const {
    // Missing names return this static empty text, so the returned reference stays valid after the
    // call.
    static const std::string empty;
    const auto it = values_.find(name);
    return it == values_.end() ? empty : it->second;
}

std::vector<std::string> DeploymentConfig::configured_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : values_) {
        // A name set to empty text, from the file or a variable, counts as not configured.
        if (!value.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

void DeploymentConfig::set(std::string_view name, std::string value) {
    values_[std::string(name)] = std::move(value);
}

std::filesystem::path default_deployment_file() {
    return get_executable_dir() / DEPLOYMENT_FILE_NAME;
}

}  // namespace korvane
