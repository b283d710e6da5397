/*
 * Checks the multiplayer position reporter. On each pass it reads State and then posts a position,
 * posts a one-time removal, or does nothing. The Reporter fixture runs multiplayer_pass to
 * completion on a fresh io_context against a local HTTPS server that records every request. It
 * then moves the logger's output into lines so tests can count substrings. Tests change State
 * between passes (X-Plane data, mask, deleted flag, MSFS helper) and compare the request bodies
 * and log lines. The last test runs the reporter as a server task over TLS, with a test CA given
 * through the deployment settings.
 */
#include "server/multiplayer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/msfs_link.hpp"
#include "support/fake_simconnect.hpp"
#include "support/local_https_server.hpp"
#include "support/server_harness.hpp"
#include "support/test_pki.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LocalHttpRequest;
using test::LocalHttpResponse;
using test::LocalHttpsServer;

// One pass at a time against a local publishing server.
class Reporter : public ::testing::Test {
  protected:
    // The id the State starts with appears as simbrief_id in every body until SIMBRIEF_ID is set.
    State state{"anon-1234"};
    std::atomic<bool> debug{true};
    QueueLogger logger{debug, "/nonexistent-logs"};
    // A single worker thread is handed to each pass through the context. TearDown joins it so no
    // pool work outlives the fixture.
    asio::thread_pool pool{1};
    int answer_status = 200;
    // Every answer is "stored " followed by 300 x's, with answer_status as the HTTP code. It is
    // long enough to show that the logged answer is cut.
    LocalHttpsServer web{[this](const LocalHttpRequest&) {
        return LocalHttpResponse::text("stored " + std::string(300, 'x'), answer_status);
    }};
    bool xplane_running = false;
    // Initialized from web, which is declared above it; member order guarantees the server exists
    // by this point.
    std::string url = web.url(std::string(POSITION_UPDATE_PATH));
    std::vector<std::string> lines;

    void SetUp() override {
        install_logger(&logger);
        state.DEBUG_MODE = true;
    }
    void TearDown() override {
        install_logger(nullptr);
        pool.join();
    }

    // The context is rebuilt on each pass, so changes to url or xplane_running between passes take
    // effect.
    void pass() {
        MultiplayerContext ctx;
        ctx.state = &state;
        ctx.pool = &pool;
        ctx.url = url;
        ctx.xplane_running = [this] { return xplane_running; };
        asio::io_context io;
        asio::co_spawn(io, multiplayer_pass(ctx), [](const std::exception_ptr& e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
        io.run();
        for (auto& line : logger.drain()) {
            lines.push_back(std::move(line));
        }
    }

    // Counts lines that contain text anywhere, not only exact matches.
    std::size_t logged(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& request : web.requests()) {
            out.push_back(request.body);
        }
        return out;
    }

    // Makes X-Plane look running and stores the telemetry the next pass will read.
    void fly(json position) {
        xplane_running = true;
        state.LAST_XPLANE_DATA.set(std::move(position));
    }
};

TEST_F(Reporter, RemovalIsSentOnceWhateverTheAnswer) {
    // With no position known, a pass sends a removal. The 500 answer still counts as sent, so the
    // two later passes send nothing.
    answer_status = 500;
    pass();
    pass();
    pass();
    ASSERT_EQ(bodies(),
              std::vector<std::string>{R"({"simbrief_id":"anon-1234","action":"delete"})"});
    const LocalHttpRequest request = web.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, POSITION_UPDATE_PATH);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(state.MULTIPLAYER_DELETED);
    // The log keeps the first 200 characters of the answer: 7 for "stored " plus 193 x's.
    EXPECT_EQ(logged("[Multiplayer] DELETE sent -> HTTP 500: stored " + std::string(193, 'x')), 1U);
    EXPECT_EQ(logged(std::string(194, 'x')), 0U);  // the answer is cut at 200 characters
    // Once the removal is done the ticks go quiet too.
    EXPECT_EQ(
        logged("[Multiplayer] Tick - ID:anon-1234 xp:False msfs:False mask:False delete:True"), 1U);
}

TEST_F(Reporter, UnreachableOrUnconfiguredRemovalIsRetried) {
    // Nothing listens on the unused port, so each request fails. The deleted flag stays false and
    // the next pass retries, which gives two failure lines.
    url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) +
          std::string(POSITION_UPDATE_PATH);
    pass();
    pass();
    EXPECT_FALSE(state.MULTIPLAYER_DELETED);
    EXPECT_EQ(logged("[Multiplayer] DELETE request failed: "), 2U);

    // An empty URL fails before any connection is tried, with its own message.
    url.clear();
    pass();
    EXPECT_FALSE(state.MULTIPLAYER_DELETED);
    EXPECT_EQ(logged("[Multiplayer] DELETE request failed: MULTIPLAYER_URL is not configured"), 1U);

    // Outside debug mode the failures stay silent.
    const std::size_t before = logged("[Multiplayer]");
    // With debug off, the failed removal is still retried (the flag stays false), but nothing is
    // logged.
    state.DEBUG_MODE = false;
    pass();
    EXPECT_EQ(logged("[Multiplayer]"), before);
    EXPECT_FALSE(state.MULTIPLAYER_DELETED);
}

TEST_F(Reporter, PositionBodyCarriesIdentityAndTelemetryInOrder) {
    fly({{"lat", 47.5}, {"lon", -122.25}, {"hdg", 90.5}, {"alt", 12000}, {"gs", 250.5}});
    state.CURRENT_AIRCRAFT_DATA.set({"airbus", "A320.acf"});
    state.LAST_PLUGIN_INFO.set({{"name", "A320"}, {"icao", "A320"}});
    // A successful position post clears the deleted flag, so a later removal would be sent again.
    state.MULTIPLAYER_DELETED = true;
    pass();
    EXPECT_FALSE(state.MULTIPLAYER_DELETED);

    // The second pass shows identity fields taken from State once they are set.
    state.SIMBRIEF_ID.set("99");
    state.CAPTAIN_NAME.set("Jane");
    state.COMPANY.set("Korv Air");
    state.CURRENT_AIRCRAFT_DATA.set({"", "Cessna_172SP.acf"});
    state.LAST_PLUGIN_INFO.set({{"name", nullptr}});
    pass();
    // Unset identity gives captain_name "Anonymous" and an empty company. aircraft_type is the
    // first field of CURRENT_AIRCRAFT_DATA, or the file name without ".acf" when that field is
    // empty. icao_type becomes null when the plugin info name is null.
    EXPECT_EQ(
        bodies(),
        (std::vector<std::string>{
            R"({"simbrief_id":"anon-1234","captain_name":"Anonymous","company":"","lat":47.5,)"
            R"("lon":-122.25,"heading":90.5,"altitude":12000,"ground_speed":250.5,)"
            R"("aircraft_type":"airbus","icao_type":"A320"})",
            R"({"simbrief_id":"99","captain_name":"Jane","company":"Korv Air","lat":47.5,)"
            R"("lon":-122.25,"heading":90.5,"altitude":12000,"ground_speed":250.5,)"
            R"("aircraft_type":"Cessna_172SP","icao_type":null})"}));
    EXPECT_EQ(logged("[Multiplayer] XP data -> lat=47.5 lon=-122.25 hdg=90.5 alt=12000 gs=250.5 "
                     "icao=A320"),
              1U);
    // Both posts got 200 and each logs its answer.
    EXPECT_EQ(logged("[Multiplayer] POST response -> HTTP 200: stored"), 2U);
}

TEST_F(Reporter, NoPositionUntilLatitudeAndLongitudeAreKnown) {
    // The three cases are: no coordinates, longitude zero, and latitude zero. None of them posts,
    // and none counts as a removal either.
    for (const json& data :
         {json::object(), json{{"lat", 47.5}, {"lon", 0}}, json{{"lat", 0.0}, {"lon", 8.5}}}) {
        fly(data);
        pass();
    }
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(logged("[Multiplayer] Skipping: lat/lon are zero (lat=47.5 lon=0)"), 1U);
    EXPECT_FALSE(state.MULTIPLAYER_DELETED);
}

TEST_F(Reporter, MaskSendsOneRemovalThenPositionsResumeWhenCleared) {
    fly({{"lat", 1.5}, {"lon", 2.5}});
    pass();
    // While masked, the two passes together send exactly one removal. Clearing the mask lets
    // positions resume.
    state.MULTIPLAYER_MASK = true;
    pass();
    pass();
    state.MULTIPLAYER_MASK = false;
    pass();
    const auto sent = bodies();
    // Three bodies in order: a position, the single removal, a position.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(json::parse(sent[0])["lat"], 1.5);
    EXPECT_EQ(sent[1], R"({"simbrief_id":"anon-1234","action":"delete"})");
    EXPECT_EQ(json::parse(sent[2])["lon"], 2.5);
}

TEST_F(Reporter, OnlyMsfsReportsItsOwnPosition) {
    // The fake simulator serves these simulation variables. xplane_running stays false, so only
    // the MSFS path can produce a position.
    auto sim = std::make_shared<test::FakeSimulator>();
    sim->set("PLANE LATITUDE", 51.5);
    sim->set("PLANE LONGITUDE", -0.25);
    sim->set("PLANE HEADING DEGREES MAGNETIC", 270.0);
    sim->set("INDICATED ALTITUDE", 3500.0);
    sim->set("GROUND VELOCITY", 140.0);
    auto link = std::make_shared<MsfsHelper>(std::make_shared<test::FakeSimConnect>(sim));
    // The helper must connect before it is stored in State, otherwise the pass has no MSFS data.
    ASSERT_TRUE(link->connect());
    state.MSFS_HELPER.set(link);
    pass();
    ASSERT_EQ(bodies().size(), 1U);
    const json body = json::parse(bodies()[0]);
    EXPECT_EQ(body["heading"], 270.0);
    EXPECT_EQ(body["altitude"], 3500.0);
    // MSFS positions carry a fixed aircraft_type and a null icao_type.
    EXPECT_EQ(body["aircraft_type"], "MSFS Aircraft");
    EXPECT_TRUE(body["icao_type"].is_null());
    EXPECT_EQ(logged("[Multiplayer] MSFS data -> lat=51.5 lon=-0.25 hdg=270.0"), 1U);
}

// The endpoint path is added only when the URL has no path beyond "/". An empty URL stays empty,
// and a trailing slash is not doubled.
TEST(PositionUrl, AddsTheEndpointPathToABareServerAddress) {
    EXPECT_EQ(position_update_url(""), "");
    EXPECT_EQ(position_update_url("https://maps.example"),
              "https://maps.example/api/endpoints/position_update.php");
    EXPECT_EQ(position_update_url("https://maps.example/"),
              "https://maps.example/api/endpoints/position_update.php");
    EXPECT_EQ(position_update_url("https://maps.example/custom/report.php"),
              "https://maps.example/custom/report.php");
}

// The task on the server, over TLS verified with the deployment's CA bundle.
TEST(ReporterTask, RunsOnTheServerWithTheDeploymentEndpoint) {
    // TestPki supplies a CA and a server certificate. The local server presents the certificate,
    // and CA_BUNDLE points the reporter at the CA so TLS verification can succeed.
    test::TestPki pki;
    LocalHttpsServer web([](const LocalHttpRequest&) { return LocalHttpResponse::text("ok"); },
                         pki.server());
    test::ServerHarness harness(
        [&](ServerConfig& config, ServerHooks&) {
            // A bare address makes the reporter append the endpoint path, which the request target
            // is checked against below.
            config.deployment.set("MULTIPLAYER_URL", web.url("/"));
            config.deployment.set("CA_BUNDLE", pki.ca_bundle().string());
            config.multiplayer_interval = std::chrono::milliseconds(10);
        },
        [](Server& server) {
            server.add_task("multiplayer reporter", [&server] {
                return multiplayer_reporter(multiplayer_context(server));
            });
        });
    ASSERT_TRUE(harness.wait_started());
    EXPECT_TRUE(harness.wait_for_line("Multiplayer Reporter started"));
    // State holds no position, so the first pass on the server is a removal.
    EXPECT_TRUE(harness.wait_for_line("[Multiplayer] DELETE sent -> HTTP 200: ok"));
    ASSERT_GE(web.requests().size(), 1U);
    EXPECT_EQ(web.requests()[0].target, POSITION_UPDATE_PATH);
}

}  // namespace
}  // namespace korvane
