/*
 * Tests fetch_and_update_aircraft_repo, which downloads a JSON list of aircraft layouts and stores
 * the new or newer ones in the layout database. The RepoSync fixture serves whatever body and
 * status the test has set through a local HTTPS server, so a test can change the response between
 * sync() calls. Each result carries a success flag and a summary message, and each run writes log
 * lines that LogCapture collects.
 */
#include "layouts/aircraft_repo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "layouts/database_manager.hpp"
#include "layouts/layout_test_support.hpp"
#include "support/local_https_server.hpp"

namespace korvane {
namespace {

using ojson = nlohmann::ordered_json;
using test::LocalHttpResponse;

class RepoSync : public ::testing::Test {
  protected:
    RepoSyncResult sync() {
        return fetch_and_update_aircraft_repo(db, http, server.url("/aircraft_repo.json"));
    }

    test::TempDir dir;
    test::LogCapture log;
    DatabaseManager db{dir / "aircraft_layouts.db", LayoutCipher(test::TEST_XOR_KEY)};
    HttpClient http;
    std::string body = "[]";
    int status = 200;
    // The handler reads body and status when a request arrives, so assigning them later changes
    // the next response.
    test::LocalHttpsServer server{
        [this](const test::LocalHttpRequest&) { return LocalHttpResponse::text(body, status); }};
};

TEST_F(RepoSync, CountsAddedUpdatedAndUpToDate) {
    ASSERT_TRUE(db.save_layout("Same_A", ojson{{"last_modified", "2026-02-28T14:05:09Z"}}));
    ASSERT_TRUE(db.save_layout("Older_B", ojson{{"last_modified", "2026-02-28T14:05:09Z"}}));
    ASSERT_TRUE(db.save_layout("Kept_C", ojson{{"last_modified", "2026-02-28T14:05:09Z"}}));
    // Same_A has the same time and Kept_C has none, so both count as up to date, while Older_B's
    // later time replaces it. New_D is identified by id because aircraft is absent, and New_E
    // because aircraft is empty. The last element has no identifier and is skipped without being
    // counted, so five of the six elements add up to 2, 1 and 2.
    body = R"([
        {"aircraft": "Same_A", "type": "remote", "last_modified": "2026-02-28T14:05:09Z"},
        {"aircraft": "Older_B", "type": "remote", "last_modified": "2026-02-28T14:05:10Z"},
        {"aircraft": "Kept_C", "type": "remote"},
        {"id": "New_D", "type": "G1000", "last_modified": "2026-01-01T00:00:00Z"},
        {"aircraft": "", "id": "New_E", "type": "eJet"},
        {"type": "no identifier at all"}
    ])";
    const RepoSyncResult first = sync();
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.message, "2 added, 1 updated, 2 up to date");
    EXPECT_TRUE(log.has("[AircraftRepo] Fetching aircraft data from repository..."));
    EXPECT_TRUE(log.has("[AircraftRepo] Sync complete: 2 added, 1 updated, 2 up to date."));
    EXPECT_EQ(db.get_layout("Older_B")->at("type"), "remote");
    EXPECT_FALSE(db.get_layout("Same_A")->contains("type"));
    EXPECT_FALSE(db.get_layout("Kept_C")->contains("type"));
    EXPECT_EQ(db.get_last_modified("New_D"), "2026-01-01T00:00:00Z");
    // The element without a time got one, so the next sync leaves it alone.
    ASSERT_TRUE(db.get_last_modified("New_E"));
    const RepoSyncResult second = sync();
    // All five stored identifiers are now up to date, and the summary leaves out the counts that
    // are zero.
    EXPECT_EQ(second.message, "5 up to date");
    EXPECT_EQ(server.requests().at(0).target, "/aircraft_repo.json");
}

TEST_F(RepoSync, RowWithoutATimeIsReplacedAndCountedAsAdded) {
    ASSERT_TRUE(db.save_layout("Old_X", ojson{{"type", "old"}}));
    {
        // As a row written by an older version, before the column existed.
        SQLite::Database raw(db.path().string(), SQLite::OPEN_READWRITE);
        raw.exec("UPDATE aircraft_layouts SET last_modified = NULL");
    }
    body = R"([{"aircraft": "Old_X", "type": "fresh"}])";
    // The stored row with no time is rewritten from the remote element and counted under added.
    EXPECT_EQ(sync().message, "1 added");
    EXPECT_EQ(db.get_layout("Old_X")->at("type"), "fresh");
    body = "[]";
    // An empty list that changes nothing gives the message "no changes".
    EXPECT_EQ(sync().message, "no changes");
}

TEST_F(RepoSync, FailuresAreNamed) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string message;
        std::string line;
    };
    // Each failure has its own message and log line. A non-200 status counts as a network error, a
    // body that is not JSON as Invalid JSON, and JSON that is not an array as Invalid JSON format.
    const std::vector<Case> cases = {
        {"server error", "[]", 500, "Network error",
         "[AircraftRepo] Network error fetching repository."},
        {"not JSON", "<html>", 200, "Invalid JSON",
         "[AircraftRepo] Error: Failed to decode JSON response."},
        {"not a list", R"({"aircraft":"A_B"})", 200, "Invalid JSON format",
         "[AircraftRepo] Error: Expected a list of aircraft objects."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        body = c.body;
        status = c.status;
        const RepoSyncResult result = sync();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(log.has(c.line));
    }
    const RepoSyncResult refused = fetch_and_update_aircraft_repo(
        db, http, "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/r.json");
    EXPECT_EQ(refused.message, "Network error");
    const RepoSyncResult unconfigured = fetch_and_update_aircraft_repo(db, http, "");
    EXPECT_EQ(unconfigured.message, "Network error");
}

TEST_F(RepoSync, ElementsBeforeABadOneStayStored) {
    // The number 42 stops the sync with an error that names a non-object. Good_A before it is
    // already stored and stays, and Never_B after it is never reached.
    body = R"([{"aircraft": "Good_A", "type": "x"}, 42, {"aircraft": "Never_B"}])";
    const RepoSyncResult result = sync();
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("not an object"), std::string::npos) << result.message;
    EXPECT_TRUE(log.has("[AircraftRepo] Unexpected error: "));
    EXPECT_TRUE(db.get_layout("Good_A"));
    EXPECT_FALSE(db.get_layout("Never_B"));
}

}  // namespace
}  // namespace korvane
