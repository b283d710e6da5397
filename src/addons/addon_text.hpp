// Any thread. Small text and HTTP helpers shared by the add-on managers; nothing throws
// except fetch_ok, which throws std::runtime_error with the failure's text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"

namespace korvane {

class DeploymentConfig;

std::string trim_copy(std::string_view text);
std::string lower_copy(std::string_view text);
// Decodes UTF-8, dropping every byte that is not part of a valid sequence (and a leading
// byte-order mark).
std::string utf8_lossy(std::string_view bytes);
// Lines as a text editor shows them: "\n", "\r\n" or "\r" end a line; a final line break does
// not start another line.
std::vector<std::string> split_lines(std::string_view text);

// Client options for the deployment: its CA bundle (if any) and this User-Agent.
HttpClientOptions addon_http_options(const DeploymentConfig& deployment, std::string user_agent);

// GET that only accepts status 200; anything else throws with a readable reason.
std::string fetch_ok(const HttpClient& http, const std::string& url,
                     std::optional<std::chrono::seconds> timeout);

}  // namespace korvane
