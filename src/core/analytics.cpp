/*
 * Builds GA4 Measurement Protocol requests from the deployment values and posts them without
 * blocking the caller. from_deployment fills the config, and configured gates every send.
 * log_event copies the client id and config into a detached thread that runs post_event.
 * post_event builds the body with event_body and the address with collect_url, then logs transport
 * failures with the API secret masked, as well as HTTP statuses of 400 or above.
 */
#include "core/analytics.hpp"

#include <curl/curl.h>

#include <memory>
#include <thread>

#include "core/deployment.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace {

constexpr int DEFAULT_ENGAGEMENT_MSEC = 100;

std::string escaped(const std::string& text) {
    // curl_easy_escape percent-encodes the text, and the unique_ptr releases its buffer with
    // curl_free; a failed escape gives an empty text.
    const std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())), &curl_free);
    return out ? std::string(out.get()) : std::string();
}

std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    // Each occurrence of the secret becomes "***", so a transport error message that quotes the
    // request address never shows it. An empty secret leaves the text unchanged.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace

AnalyticsConfig AnalyticsConfig::from_deployment(const DeploymentConfig& deployment) {
    AnalyticsConfig config;
    config.host = deployment.get("ANALYTICS_HOST");
    config.measurement_id = deployment.get("MEASUREMENT_ID");
    config.api_secret = deployment.get("API_SECRET");
    config.http.ca_bundle = deployment.get("CA_BUNDLE");
    return config;
}

bool AnalyticsConfig::configured() const {
    return !host.empty() && !measurement_id.empty() && !api_secret.empty();
}

Analytics::Analytics(std::string client_id, AnalyticsConfig config)
    : client_id_(std::move(client_id)), config_(std::move(config)) {}

nlohmann::ordered_json Analytics::event_body(const std::string& name,
                                             const nlohmann::json& params) const {
    nlohmann::ordered_json event_params = nlohmann::ordered_json::object();
    // Params that are not an object, or an empty object, give an empty parameter object with no
    // engagement time added. {"component":"server"} gains engagement_time_msec 100.
    if (params.is_object()) {
        for (const auto& [key, value] : params.items()) {
            event_params[key] = value;
        }
        if (!params.empty() && !params.contains("engagement_time_msec")) {
            event_params["engagement_time_msec"] = DEFAULT_ENGAGEMENT_MSEC;
        }
    }
    nlohmann::ordered_json event;
    event["name"] = name;
    event["params"] = std::move(event_params);
    nlohmann::ordered_json body;
    body["client_id"] = client_id_;
    body["events"] = nlohmann::ordered_json::array({std::move(event)});
    return body;
}

std::string Analytics::collect_url() const {
    std::string base = config_.host;
    if (base.find("://") == std::string::npos) {
        base = "https://" + base;
    }
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/mp/collect?measurement_id=" + escaped(config_.measurement_id) +
           "&api_secret=" + escaped(config_.api_secret);
}

void Analytics::post_event(const std::string& name, const nlohmann::json& params) const {
    try {
        // The replace handler puts U+FFFD in place of invalid UTF-8 instead of letting dump throw.
        const std::string body =
            event_body(name, params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const HttpResponse response =
            HttpClient(config_.http).post(collect_url(), body, "application/json");
        if (!response.ok) {
            log_line("Analytics Error: {}", without_secret(response.error, config_.api_secret));
        } else if (response.status >= 400) {
            log_line("Analytics Error: HTTP {}", response.status);
        }
    } catch (const std::exception&) {
        // Usage events are best effort; anything else just ends the post.
    }
}

void Analytics::log_event(const std::string& name, const nlohmann::json& params) const {
    if (!config_.configured()) {
        return;
    }
    // The thread owns copies of everything it reads, so it may outlive this object.
    std::thread([self = Analytics(client_id_, config_), name, params] {
        self.post_event(name, params);
    }).detach();
}

}  // namespace korvane
