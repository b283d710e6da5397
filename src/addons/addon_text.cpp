/*
 * Small string and HTTP helpers shared by the add-on code: trimming, byte-wise lower-casing, UTF-8
 * cleanup and line splitting take string_views and return new strings, and fetch_ok turns every
 * outcome other than status 200 into a std::runtime_error.
 */
#include "addons/addon_text.hpp"

#include <cctype>
#include <stdexcept>

#include "core/deployment.hpp"
#include "core/text_util.hpp"

namespace korvane {

std::string trim_copy(std::string_view text) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::isspace as negative
    // values, which it does not accept.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Works byte by byte, so bytes of multi-byte UTF-8 characters go through std::tolower one
        // at a time.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    // Only one leading byte-order mark is removed.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    return drop_invalid_utf8(bytes);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // E.g. "a\r\nb\rc\n" gives "a", "b", "c": the "\r\n" pair ends one line and the final "\n"
        // adds no empty line, while "a\n\nb" gives "a", "", "b".
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

HttpClientOptions addon_http_options(const DeploymentConfig& deployment, std::string user_agent) {
    HttpClientOptions options;
    options.ca_bundle = deployment.get("CA_BUNDLE");
    options.user_agent = std::move(user_agent);
    return options;
}

std::string fetch_ok(const HttpClient& http, const std::string& url,
                     std::optional<std::chrono::seconds> timeout) {
    // Checked first so an empty address fails with a clear message instead of reaching the client.
    if (url.empty()) {
        throw std::runtime_error("address not configured");
    }
    HttpResponse response = http.get(url, {}, timeout);
    // When ok is false the client's own error text becomes the exception message.
    if (!response.ok) {
        throw std::runtime_error(response.error);
    }
    if (response.status != 200) {
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for " + url);
    }
    return std::move(response.body);
}

}  // namespace korvane
