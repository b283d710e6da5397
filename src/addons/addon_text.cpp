#include "addons/addon_text.hpp"

#include <cctype>
#include <stdexcept>

#include "core/deployment.hpp"

namespace korvane {

std::string trim_copy(std::string_view text) {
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
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned min_second = 0x80;
        unsigned max_second = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min_second = lead == 0xE0 ? 0xA0 : 0x80;
            max_second = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min_second = lead == 0xF0 ? 0x90 : 0x80;
            max_second = lead == 0xF4 ? 0x8F : 0xBF;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const unsigned lo = k == 1 ? min_second : 0x80;
            const unsigned hi = k == 1 ? max_second : 0xBF;
            valid = c >= lo && c <= hi;
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    if (url.empty()) {
        throw std::runtime_error("address not configured");
    }
    HttpResponse response = http.get(url, {}, timeout);
    if (!response.ok) {
        throw std::runtime_error(response.error);
    }
    if (response.status != 200) {
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for " + url);
    }
    return std::move(response.body);
}

}  // namespace korvane
