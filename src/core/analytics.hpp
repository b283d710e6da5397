// Any thread. Anonymous usage events (start and end of a run) for the GA4 Measurement
// Protocol. log_event returns at once and posts on a detached thread; failures only cost one
// "Analytics Error: {e}" line. Without the three deployment names nothing is sent or logged.
// The API secret never appears in a log line.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.hpp"

namespace korvane {

class DeploymentConfig;

struct AnalyticsConfig {
    // "host[:port]" (HTTPS is implied) or a base address with its scheme.
    std::string host;
    std::string measurement_id;
    std::string api_secret;
    HttpClientOptions http;

    // ANALYTICS_HOST, MEASUREMENT_ID, API_SECRET and CA_BUNDLE of the deployment.
    static AnalyticsConfig from_deployment(const DeploymentConfig& deployment);
    bool configured() const;
};

class Analytics {
  public:
    Analytics(std::string client_id, AnalyticsConfig config);

    const std::string& client_id() const { return client_id_; }

    // `params` is an object of text or number members (an empty or null value: no parameters).
    void log_event(const std::string& name,
                   const nlohmann::json& params = nlohmann::json::object()) const;

    // The request body: client_id and one event; engagement_time_msec 100 is added to a
    // non-empty parameter list that lacks it.
    nlohmann::ordered_json event_body(const std::string& name, const nlohmann::json& params) const;

    // "/mp/collect" with the measurement id and the secret (so never log it).
    std::string collect_url() const;

    // Posts one event and waits for the answer (what log_event's thread runs).
    void post_event(const std::string& name, const nlohmann::json& params) const;

  private:
    std::string client_id_;
    AnalyticsConfig config_;
};

}  // namespace korvane
