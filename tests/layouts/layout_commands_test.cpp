/*
 * Exercises the layout commands end to end over a real WebSocket connection. The fixture builds a
 * fake X-Plane folder whose bridge database has an older table holding one scrambled row. start()
 * then runs a ServerHarness that points the server at that folder and at a local HTTPS repository,
 * registers the layout commands and connects a client. Each test sends JSON commands through ask()
 * and checks replies, log lines, files on disk and the store taken from the harness state.
 * Commands that should stay silent go out with send_text only, so the reply to the next ask()
 * shows nothing else arrived.
 */
#include "layouts/layout_commands.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "core/file_util.hpp"
#include "layouts/aircraft_datarefs.hpp"
#include "layouts/database_manager.hpp"
#include "layouts/layout_test_support.hpp"
#include "support/local_https_server.hpp"
#include "support/server_harness.hpp"
#include "support/ws_test_client.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::ServerHarness;
using test::WsTestClient;

// The next message that answers a command: skips the greeting and the status messages.
std::optional<std::string> next_reply(WsTestClient& client) {
    // Each wait allows ten seconds. A time-out ends the loop and yields nullopt, which ask()
    // reports as a failed expectation.
    while (auto text = client.next_message(std::chrono::seconds(10))) {
        // Parsing with no callback and exceptions off turns non-JSON text into a discarded value,
        // which the is_object check then skips.
        const json message = json::parse(*text, nullptr, false);
        if (message.is_object() && message.contains("type") &&
            message["type"] != "server_version") {
            return text;
        }
    }
    return std::nullopt;
}

// Sends one command and returns its parsed reply. When no reply comes in time it returns a null
// json instead of throwing, so the caller's comparison fails, and the failure message names the
// command.
json ask(WsTestClient& client, const json& command) {
    client.send_text(command.dump());
    const auto text = next_reply(client);
    EXPECT_TRUE(text) << command.dump();
    return text ? json::parse(*text) : json();
}

// A fake X-Plane whose bridge folder holds a layout database made by an older version.
class LayoutCommandsTest : public ::testing::Test {
  protected:
    // Creates the database by hand with only the id, aircraft_id, json_content, updated_at and
    // type columns. Its single row carries just type and manufacturer in its JSON, and the store
    // must migrate it when it opens.
    LayoutCommandsTest() {
        const fs::path aircraft = xplane / "Resources/plugins/KorvaneBridge/Aircraft";
        fs::create_directories(aircraft);
        SQLite::Database raw((aircraft / "aircraft_layouts.db").string(),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec(
            "CREATE TABLE aircraft_layouts (id INTEGER PRIMARY KEY AUTOINCREMENT, aircraft_id "
            "TEXT UNIQUE NOT NULL, json_content BLOB NOT NULL, updated_at DATETIME DEFAULT "
            "CURRENT_TIMESTAMP, type TEXT)");
        // The row is scrambled with the same test key that start() gives the server as XOR_KEY.
        // With a different key the server could not read the manufacturer back.
        const std::string doc =
            LayoutCipher(test::TEST_XOR_KEY)
                .encrypt_data(R"({"type":"Garmin G3000","manufacturer":"Garmin"})");
        SQLite::Statement insert(
            raw, "INSERT INTO aircraft_layouts (aircraft_id, json_content, type) VALUES (?, ?, ?)");
        insert.bind(1, "Hotstart_TBM9");
        // Bound with an explicit byte length, as data for the BLOB column.
        insert.bind(2, doc.data(), static_cast<int>(doc.size()));
        insert.bind(3, "Garmin G3000");
        insert.exec();
        // Copies the shipped XP12 dataref and command lists into the fake installation. When
        // read_file finds no list, that copy is skipped, and the search test checks for
        // DataRefs.txt to decide which expectations apply.
        for (const char* name : {"DataRefs.txt", "Commands.txt"}) {
            if (const auto text = read_file(fs::path(KORVANE_SHARED_DATA_DIR) / "catalogue" /
                                            (std::string("xp12-") + name))) {
                test::write_text(xplane / "Resources/plugins" / name, *text);
            }
        }
    }

    // Passing false leaves CACHED_XPLANE_PATH unset, so the server has no folder to open a store
    // in. The unavailable-path test relies on this.
    void start(bool with_database = true) {
        fs::create_directories(paths.program_dir);
        harness = std::make_unique<ServerHarness>(
            [&](ServerConfig& config, ServerHooks&) {
                config.deployment.set("XOR_KEY", test::TEST_XOR_KEY);
                config.deployment.set("AIRCRAFT_REPO_URL", repo.url("/aircraft_repo.json"));
                // A 20 ms delay lets the first repository sync run soon after start, so tests can
                // wait for its log line.
                config.repo_sync_delay = std::chrono::milliseconds(20);
            },
            [&, with_database](Server& server) {
                if (with_database) {
                    server.state().CACHED_XPLANE_PATH.set(xplane.path());
                }
                register_layout_commands(server, paths);
            });
        // An ASSERT in a void helper only returns from start(). The test body keeps running and
        // its later checks fail.
        ASSERT_TRUE(harness->wait_started());
        ASSERT_TRUE(client.connect(harness->ws_port()));
    }

    test::TempDir xplane;
    test::TempDir home;
    // Both folders lie under the temporary home. The export folder is not created here, so the
    // hostile-id test can check that refused exports never create it.
    LayoutCommandPaths paths{home / "program", home / "Desktop/KVN_Exports"};
    // The repo handler reads this member on every request. Tests reassign it between requests to
    // change what the next sync receives.
    std::string repo_body =
        R"([{"aircraft":"Zibo_B738","type":"Other","last_modified":"2026-02-01T00:00:00Z"}])";
    test::LocalHttpsServer repo{
        [this](const test::LocalHttpRequest&) { return test::LocalHttpResponse::text(repo_body); }};
    std::unique_ptr<ServerHarness> harness;
    WsTestClient client;
};

// The first sync adds Zibo_B738 from repo_body, so the store ends with two rows: the migrated TBM9
// row first, then the repository row.
TEST_F(LayoutCommandsTest, StoreOpensAtStartMigratesAndSyncs) {
    start();
    const fs::path db = xplane / "Resources/plugins/KorvaneBridge/Aircraft/aircraft_layouts.db";
    EXPECT_TRUE(harness->wait_for_line("[Server] Database initialized at " + db.string()));
    EXPECT_TRUE(harness->has_line("[DatabaseManager] Migrated metadata for 1 rows"));
    EXPECT_TRUE(harness->wait_for_line("[AircraftRepo] Sync complete: 1 added."));
    const auto store = harness->state.DB_MANAGER.copy();
    ASSERT_TRUE(store);
    const auto records = store->get_all_layouts();
    ASSERT_EQ(records.size(), 2u);
    // The expected row shows what migration derives: panel_type from the stored type, and editor
    // Hotstart and icao TBM9 from the two parts of Hotstart_TBM9.
    EXPECT_EQ(
        records[0].to_json().dump(),
        R"({"aircraft_id":"Hotstart_TBM9","manufacturer":"Garmin","panel_type":"Garmin G3000","icao":"TBM9","editor":"Hotstart"})");
    EXPECT_EQ(layout_type_of(store.get(), "Zibo_B738"), "Other");
}

TEST_F(LayoutCommandsTest, SaveListExportAndDeleteAircraft) {
    start();
    ASSERT_TRUE(harness->wait_for_line("[AircraftRepo] Sync complete"));

    // This save passes data as an object. The next one passes it as a JSON string carrying its own
    // last_modified, which the store keeps as given, while the object save still receives some
    // last_modified.
    EXPECT_EQ(
        ask(client,
            {{"command", "save_aircraft"},
             {"id", "Laminar_Research_C172"},
             {"data",
              {{"aircraft", "Laminar_Research_C172"}, {"type", "G1000"}, {"name", "Zürich"}}}})
            .dump(),
        R"({"id":"Laminar_Research_C172","success":true,"type":"save_status"})");
    EXPECT_EQ(
        ask(client,
            {{"command", "save_aircraft"},
             {"id", "Aero_Garmin"},
             {"data",
              R"({"type":"garmin panel","last_modified":"2026-01-01T00:00:00Z"})"}})["success"],
        true);
    const auto store = harness->state.DB_MANAGER.copy();
    EXPECT_EQ(store->get_last_modified("Aero_Garmin"), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(store->get_last_modified("Laminar_Research_C172"));

    struct Case {
        json type;  // null: not sent
        std::vector<std::string> ids;
    };
    // The cases show the filter rules. With no type, every row except the Other one is listed.
    // 'garmin' matches both 'Garmin G3000' and 'garmin panel' regardless of case, but not G1000.
    // 'Other' lists only Zibo_B738. 'ANY' lists all four rows in their store order.
    const std::vector<Case> cases = {
        {nullptr, {"Hotstart_TBM9", "Laminar_Research_C172", "Aero_Garmin"}},
        {"garmin", {"Hotstart_TBM9", "Aero_Garmin"}},
        {"Other", {"Zibo_B738"}},
        {"ANY", {"Hotstart_TBM9", "Zibo_B738", "Laminar_Research_C172", "Aero_Garmin"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        json command{{"command", "get_compatible_aircraft"}};
        if (!c.type.is_null()) {
            command["type"] = c.type;
        }
        const json answer = ask(client, command);
        EXPECT_EQ(answer["type"], "compatible_aircraft");
        std::vector<std::string> ids;
        for (const auto& row : answer["data"]) {
            ids.push_back(row["id"]);
        }
        EXPECT_EQ(ids, c.ids) << command.dump();
    }

    const ojson exported_reply = ojson::parse(
        ask(client, {{"command", "export_aircraft"}, {"id", "Laminar_Research_C172"}}).dump());
    const fs::path file = paths.export_dir / "Laminar_Research_C172.json";
    EXPECT_EQ(exported_reply["success"], true);
    // The message names the file relative to the home folder, while path holds the full file path.
    EXPECT_EQ(exported_reply["message"],
              "Exported to Desktop/KVN_Exports/Laminar_Research_C172.json");
    EXPECT_EQ(exported_reply["path"], file.string());
    const std::string text = test::read_text(file);
    EXPECT_NE(text.find("\n  \"type\": \"G1000\""), std::string::npos) << text;
    EXPECT_NE(text.find("Z\\u00fcrich"), std::string::npos) << text;
    EXPECT_EQ(json::parse(text)["name"], "Zürich");
    // Changing the row directly and exporting again must overwrite the existing file with the new
    // content.
    ASSERT_TRUE(store->save_layout("Laminar_Research_C172", ojson{{"type", "replaced"}}));
    EXPECT_EQ(
        ask(client, {{"command", "export_aircraft"}, {"id", "Laminar_Research_C172"}})["success"],
        true);
    EXPECT_EQ(json::parse(test::read_text(file))["type"], "replaced");

    // An unknown id gets a failure reply that carries no id field.
    EXPECT_EQ(ask(client, {{"command", "export_aircraft"}, {"id", "Nobody_X"}}).dump(),
              R"({"message":"Layout not found","success":false,"type":"export_status"})");

    EXPECT_EQ(ask(client, {{"command", "delete_aircraft"}, {"id", "Aero_Garmin"}}).dump(),
              R"({"id":"Aero_Garmin","success":true,"type":"delete_status"})");
    // A second delete of the same id reports failure because the row is already gone.
    EXPECT_EQ(ask(client, {{"command", "delete_aircraft"}, {"id", "Aero_Garmin"}})["success"],
              false);
    EXPECT_FALSE(store->get_layout("Aero_Garmin"));
}

TEST_F(LayoutCommandsTest, ExportNeverWritesOutsideTheExportFolder) {
    start();
    const auto store = harness->state.DB_MANAGER.copy();
    ASSERT_TRUE(store);
    // The hostile ids are parent references, both separator kinds, an absolute path, an embedded
    // NUL, a drive-relative name and the empty string. All of them must be refused before any
    // folder is made.
    const std::vector<std::string> ids = {"../escaped",
                                          "..",
                                          "sub/dir",
                                          "..\\escaped",
                                          (home / "abs").string(),
                                          std::string("nul\0byte", 8),
                                          "C:evil",
                                          ""};
    for (const auto& id : ids) {
        // Stored under the hostile id, so only the file-name check stands in the way.
        ASSERT_TRUE(store->save_layout(id, ojson{{"type", "x"}})) << id;
        const json answer = ask(client, {{"command", "export_aircraft"}, {"id", id}});
        EXPECT_EQ(answer["type"], "export_status");
        EXPECT_EQ(answer["success"], false) << id;
        EXPECT_NE(answer["message"].get<std::string>().find("Invalid aircraft id"),
                  std::string::npos);
    }
    // The folder's absence shows that no refused id got as far as creating it.
    EXPECT_FALSE(fs::exists(paths.export_dir));
    EXPECT_FALSE(fs::exists(home / "Desktop/escaped.json"));
    EXPECT_FALSE(fs::exists(home / "abs.json"));
}

TEST_F(LayoutCommandsTest, GlobalLayoutRoundTripsAndEmptyDataIsIgnored) {
    start();
    // Before any save, the load answers with null data.
    EXPECT_EQ(ask(client, {{"command", "load_global_layout"}}).dump(),
              R"({"data":null,"type":"global_layout_data"})");
    const json layout = {{"zones", {{{"x", 1}, {"name", "Ölpumpe"}}}}};
    EXPECT_EQ(ask(client, {{"command", "save_global_layout"}, {"data", layout}}).dump(),
              R"({"success":true,"type":"sync_status"})");
    const std::string saved = test::read_text(paths.program_dir / "touch_zones.json");
    // The saved touch_zones.json escapes non-ASCII characters the same way exports do.
    EXPECT_NE(saved.find("\\u00d6lpumpe"), std::string::npos) << saved;
    // Empty values send nothing and leave the file alone: the next reply is the load's.
    for (const json& empty :
         {json::object(), json::array(), json(""), json(0), json(false), json(nullptr)}) {
        client.send_text(json{{"command", "save_global_layout"}, {"data", empty}}.dump());
    }
    const json loaded = ask(client, {{"command", "load_global_layout"}});
    EXPECT_EQ(loaded["type"], "global_layout_data");
    EXPECT_EQ(loaded["data"], layout);
    EXPECT_EQ(test::read_text(paths.program_dir / "touch_zones.json"), saved);

    // After the file is corrupted, the load sends no reply. The search reply that follows shows
    // nothing came in between, and the log holds the load error.
    test::write_text(paths.program_dir / "touch_zones.json", "{broken");
    client.send_text(json{{"command", "load_global_layout"}}.dump());
    EXPECT_EQ(ask(client, {{"command", "search_datarefs"}, {"query", "kvnb"}})["type"],
              "search_results");
    EXPECT_TRUE(harness->has_line("[Error] Failed to load global layout: "));
}

TEST_F(LayoutCommandsTest, SearchUsesTheCatalogueCompletedFromTheInstallation) {
    start();
    // The query has two words. Every result must contain each word, compared without regard to
    // case.
    const json answer =
        ask(client, {{"command", "search_datarefs"}, {"query", "Autopilot HEADING"}});
    EXPECT_EQ(answer["query"], "Autopilot HEADING");
    ASSERT_FALSE(answer["results"].empty());
    for (const auto& path : answer["results"]) {
        const std::string lower = ascii_lower(path.get<std::string>());
        EXPECT_NE(lower.find("autopilot"), std::string::npos) << path;
        EXPECT_NE(lower.find("heading"), std::string::npos) << path;
    }
    // A single space matches every path, so this count is the catalogue size, capped at 501.
    const std::size_t everything =
        ask(client, {{"command", "search_datarefs"}, {"query", " "}})["results"].size();
    if (!fs::exists(xplane / "Resources/plugins/DataRefs.txt")) {
        // Only the built-in tables: fewer paths than the cap, all of them listed.
        EXPECT_GT(everything, 0u);
        EXPECT_LT(everything, 501u);
    } else {
        // The installation's lists push the catalogue past the cap.
        EXPECT_EQ(everything, 501u);
        // A path only X-Plane's own list has.
        const json found =
            ask(client, {{"command", "search_datarefs"}, {"query", "sim/aircraft/view/acf_Vso"}});
        EXPECT_EQ(found["results"].size(), 1u);
    }
    // Empty query: no reply; a number: a command error, no reply either.
    client.send_text(json{{"command", "search_datarefs"}, {"query", ""}}.dump());
    client.send_text(json{{"command", "search_datarefs"}, {"query", 7}}.dump());
    EXPECT_EQ(ask(client, {{"command", "search_datarefs"}, {"query", "zzzz-none"}}).dump(),
              R"({"query":"zzzz-none","results":[],"type":"search_results"})");
    // This log line comes from the numeric query.
    EXPECT_TRUE(harness->has_line("Error processing command: "));
}

// Without a store, the repository update fails, save, export and delete stay silent, the
// compatible list is empty, and no repository fetch ever starts.
TEST_F(LayoutCommandsTest, WithoutAStoreCommandsTakeTheirUnavailablePath) {
    start(/*with_database=*/false);
    EXPECT_EQ(
        ask(client, {{"command", "update_aircraft_repo"}}).dump(),
        R"({"message":"Database not initialized","success":false,"type":"repo_update_status"})");
    client.send_text(
        json{{"command", "save_aircraft"}, {"id", "A_B"}, {"data", {{"type", "x"}}}}.dump());
    client.send_text(json{{"command", "export_aircraft"}, {"id", "A_B"}}.dump());
    client.send_text(json{{"command", "delete_aircraft"}, {"id", "A_B"}}.dump());
    EXPECT_EQ(ask(client, {{"command", "get_compatible_aircraft"}}).dump(),
              R"({"data":[],"type":"compatible_aircraft"})");
    EXPECT_FALSE(harness->has_line("[AircraftRepo] Fetching"));
}

TEST_F(LayoutCommandsTest, RepositoryRefreshOnRequest) {
    start();
    ASSERT_TRUE(harness->wait_for_line("[AircraftRepo] Sync complete: 1 added."));
    // The new body changes Zibo_B738's last_modified and adds an entry keyed by id instead of
    // aircraft, giving 1 added and 1 updated.
    repo_body =
        R"([{"aircraft":"Zibo_B738","last_modified":"2026-03-01T00:00:00Z"},{"id":"New_A"}])";
    EXPECT_EQ(ask(client, {{"command", "update_aircraft_repo"}}).dump(),
              R"({"message":"1 added, 1 updated","success":true,"type":"repo_update_status"})");
    repo_body = "not json";
    // A body that is not JSON fails the refresh with the message Invalid JSON.
    EXPECT_EQ(ask(client, {{"command", "update_aircraft_repo"}})["message"], "Invalid JSON");
}

TEST(ExportId, SafeNamesPass) {
    // Dots, spaces and non-ASCII letters are all accepted in export ids.
    for (const char* id : {"Laminar_Research_C172", "A.B", "with space", "Zürich_A320"}) {
        EXPECT_FALSE(unsafe_export_id_reason(id)) << id;
    }
}

}  // namespace
}  // namespace korvane
