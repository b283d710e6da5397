/*
 * Tests Analytics, which builds event bodies for a collect endpoint and posts them over HTTPS, and
 * AnalyticsConfig, which is built from deployment names. One test PKI serves the whole suite, and
 * config_for gives each sender its CA bundle. Each test routes log output into a QueueLogger whose
 * drain() it polls. Bodies are compared byte for byte through event_body, the background post of
 * log_event is seen by polling a local server's request list, and post_event is called directly to
 * check how failures are logged. The last test checks that incomplete settings give an
 * unconfigured sender that logs nothing.
 */
#include "core/analytics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/deployment.hpp"
#include "core/logger.hpp"
#include "support/local_https_server.hpp"
#include "support/test_pki.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::LocalHttpRequest;
using test::LocalHttpResponse;
using test::LocalHttpsServer;

constexpr const char* SECRET = "s3cretAPIsecretXYZ0123";

class Usage : public ::testing::Test {
  protected:
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test in the suite
    // shares one CA and its certificates.
    static inline test::TestPki* pki = nullptr;
    static void SetUpTestSuite() { pki = new test::TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    std::atomic<bool> debug{false};
    // Lines are read back only through drain(); SetUp installs this logger and TearDown uninstalls
    // it with nullptr before the member is destroyed.
    QueueLogger logger{debug, "/nonexistent-logs"};
    void SetUp() override { install_logger(&logger); }
    void TearDown() override { install_logger(nullptr); }

    // host is stored exactly as given; the tests pass it both bare, as host and port, and with a
    // scheme and trailing slash.
    AnalyticsConfig config_for(const std::string& host) const {
        AnalyticsConfig config;
        config.host = host;
        config.measurement_id = "G-ABCDEF1234";
        config.api_secret = SECRET;
        config.http.ca_bundle = pki->ca_bundle();
        return config;
    }

    // Drains the logger every 5 ms until count lines have arrived or 10 s have passed; it can
    // return fewer than count, so callers assert the size.
    std::vector<std::string> wait_lines(std::size_t count) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (auto& line : logger.drain()) {
                lines.push_back(std::move(line));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return lines;
    }
};

// engagement_time_msec is added as 100 only when params has entries and lacks it: the first case
// gains 100, the second keeps its 2500, and both an empty object and null give an empty params
// object.
TEST_F(Usage, BodyAddsEngagementTimeOnlyToEventsWithParameters) {
    const Analytics analytics("client-1", {});
    struct Case {
        json params;
        const char* body;
    };
    const std::vector<Case> cases = {
        {{{"component", "server"}},
         R"({"client_id":"client-1","events":[{"name":"e","params":{"component":"server","engagement_time_msec":100}}]})"},
        {{{"duration", "unknown"}, {"engagement_time_msec", 2500}},
         R"({"client_id":"client-1","events":[{"name":"e","params":{"duration":"unknown","engagement_time_msec":2500}}]})"},
        {json::object(), R"({"client_id":"client-1","events":[{"name":"e","params":{}}]})"},
        {nullptr, R"({"client_id":"client-1","events":[{"name":"e","params":{}}]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(analytics.event_body("e", c.params).dump(), c.body);
    }
}

TEST_F(Usage, AppOpenIsPostedOnItsOwnThread) {
    // Answers 204 with an empty body; the test looks only at the request the server recorded.
    LocalHttpsServer web([](const LocalHttpRequest&) { return LocalHttpResponse::text("", 204); },
                         pki->server());
    const Analytics analytics("4f1c-install-id",
                              config_for("127.0.0.1:" + std::to_string(web.port())));
    analytics.log_event("app_open", {{"component", "server"}, {"engagement_time_msec", 100}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // log_event returns before its request is made, so the test polls the server for up to 10 s.
    while (web.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(web.requests().size(), 1U);
    const LocalHttpRequest request = web.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // The measurement id and api secret are sent as query parameters on the collect path, and the
    // body is JSON.
    EXPECT_EQ(request.target,
              std::string("/mp/collect?measurement_id=G-ABCDEF1234&api_secret=") + SECRET);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const json body = json::parse(request.body);
    EXPECT_EQ(body["client_id"], "4f1c-install-id");
    EXPECT_EQ(body["events"].size(), 1U);
    EXPECT_EQ(body["events"][0]["name"], "app_open");
    EXPECT_EQ(body["events"][0]["params"],
              (json{{"component", "server"}, {"engagement_time_msec", 100}}));
}

TEST_F(Usage, FailuresCostOneLineWithoutTheSecret) {
    // Unreachable endpoint: log_event returns at once, its thread logs one line.
    const Analytics unreachable(
        "id", config_for("127.0.0.1:" + std::to_string(test::unused_loopback_port())));
    unreachable.log_event("app_open", {{"component", "server"}});
    auto lines = wait_lines(1);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("Analytics Error: ", 0), 0U) << lines[0];

    // An error status also counts; an untrusted server is a transport failure.
    LocalHttpsServer refusing(
        [](const LocalHttpRequest&) { return LocalHttpResponse::text("no", 403); }, pki->server());
    // The test expects the 403 line before the verification failure, so each post_event call has
    // finished logging before the next starts; this host is given with a scheme and a trailing
    // slash.
    Analytics("id", config_for("https://127.0.0.1:" + std::to_string(refusing.port()) + "/"))
        .post_event("app_open", json::object());
    LocalHttpsServer untrusted(
        [](const LocalHttpRequest&) { return LocalHttpResponse::text("ok"); }, pki->self_signed());
    Analytics("id", config_for("127.0.0.1:" + std::to_string(untrusted.port())))
        .post_event("app_open", json::object());
    lines = wait_lines(2);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "Analytics Error: HTTP 403");
    EXPECT_EQ(lines[1].rfind("Analytics Error: ", 0), 0U);
    // The self-signed server recorded no request, so that failure came before anything was sent.
    EXPECT_TRUE(untrusted.requests().empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(SECRET), std::string::npos);
    }
}

TEST_F(Usage, NothingWithoutAllThreeDeploymentNames) {
    // Each pass leaves out one of the three names; with any one missing the config is not
    // configured, and log_event must then neither post nor log, which the empty drain at the end
    // checks.
    for (const char* missing : {"ANALYTICS_HOST", "MEASUREMENT_ID", "API_SECRET"}) {
        DeploymentConfig deployment;
        for (const char* name : {"ANALYTICS_HOST", "MEASUREMENT_ID", "API_SECRET"}) {
            if (std::string(name) != missing) {
                deployment.set(name, "127.0.0.1:1");
            }
        }
        const AnalyticsConfig config = AnalyticsConfig::from_deployment(deployment);
        EXPECT_FALSE(config.configured()) << missing;
        Analytics("id", config).log_event("app_open", {{"component", "server"}});
    }
    DeploymentConfig full;
    full.set("ANALYTICS_HOST", "h");
    full.set("MEASUREMENT_ID", "m");
    full.set("API_SECRET", "s");
    // CA_BUNDLE is not one of the three required names, but when set it reaches the HTTP options.
    full.set("CA_BUNDLE", "/ca.pem");
    const AnalyticsConfig config = AnalyticsConfig::from_deployment(full);
    EXPECT_TRUE(config.configured());
    EXPECT_EQ(config.http.ca_bundle, "/ca.pem");
    EXPECT_TRUE(logger.drain().empty());
}

}  // namespace
}  // namespace korvane
