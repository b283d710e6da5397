// Any thread after start (read-only once loaded). The deployment configuration: where the
// publishing server and the add-on sources are. Nothing is built in; a name that is missing
// or empty is "not configured" and the feature behaves as with an unreachable server.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace korvane {

inline constexpr std::array<std::string_view, 23> DEPLOYMENT_NAMES = {"UPDATE_JSON_URL",
                                                                      "DOWNLOAD_URL",
                                                                      "AIRCRAFT_REPO_URL",
                                                                      "PLUGINS_REPO_RAW_URL",
                                                                      "SGES_ZIP_URL",
                                                                      "SGES_CONFIG_URL",
                                                                      "SIMLOAD_MANAGER_ZIP_URL",
                                                                      "SIMLOAD_MANAGER_VERSION_URL",
                                                                      "FLYWITHLUA_URL",
                                                                      "FLYWITHLUA_API_URL",
                                                                      "FTP_HOST",
                                                                      "FTP_USER",
                                                                      "FTP_PASS",
                                                                      "FTP_DIRECTORY",
                                                                      "MULTIPLAYER_URL",
                                                                      "ANALYTICS_HOST",
                                                                      "MEASUREMENT_ID",
                                                                      "API_SECRET",
                                                                      "WEBSITE_URL",
                                                                      "CODE_HOST_WEB",
                                                                      "CODE_HOST_RAW",
                                                                      "XOR_KEY",
                                                                      "CA_BUNDLE"};

// Values that must never reach a log line or a window.
bool is_secret_deployment_name(std::string_view name);

class DeploymentConfig {
  public:
    DeploymentConfig() = default;

    // Reads `file` (a JSON object of name -> text) and lets each KORVANE_<NAME> environment
    // variable override it. Problems are collected in `warnings()`, one line each, ready to log.
    static DeploymentConfig load(const std::filesystem::path& file,
                                 const EnvLookup& env = process_env);

    // The configured value, or "" when not configured.
    const std::string& get(std::string_view name) const;
    bool has(std::string_view name) const { return !get(name).empty(); }

    // Names that are configured (never their values: some are secrets).
    std::vector<std::string> configured_names() const;
    const std::vector<std::string>& warnings() const { return warnings_; }

    void set(std::string_view name, std::string value);

  private:
    std::map<std::string, std::string, std::less<>> values_;
    std::vector<std::string> warnings_;
};

// deployment.json beside the executable.
std::filesystem::path default_deployment_file();

}  // namespace korvane
