/*
 * Tests DatabaseManager, the SQLite store of aircraft layouts, which keeps JSON documents
 * encrypted by LayoutCipher in the aircraft_layouts table next to metadata columns. open() builds
 * a fresh manager on the fixture's file each time it is called. column() reads one cell straight
 * from the file through SQLiteCpp, bypassing the manager, to check what was written. The tests
 * cover saving and stamping documents, metadata extraction, migration of an older schema at open,
 * and how each call answers once the file is corrupt, missing its table, locked or read-only.
 */
#include "layouts/database_manager.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "layouts/layout_test_support.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using ojson = nlohmann::ordered_json;
using test::LogCapture;
using test::TEST_XOR_KEY;

class LayoutDatabase : public ::testing::Test {
  protected:
    std::filesystem::path db_path() const { return dir / "aircraft_layouts.db"; }
    // Each call opens a new manager on the same file with the fixture's cipher and busy value, so
    // a test can reopen the file the way a separate instance would.
    DatabaseManager open() const { return DatabaseManager(db_path(), cipher, busy); }

    // A column of one row read straight from the file.
    std::optional<std::string> column(const std::string& name, const std::string& id) const {
        SQLite::Database db(db_path().string());
        // Column names cannot be bound as parameters, so the name is joined into the SQL text
        // while the id is bound.
        SQLite::Statement q(db, "SELECT " + name + " FROM aircraft_layouts WHERE aircraft_id = ?");
        q.bind(1, id);
        // A missing row and a NULL cell both give nullopt, so the tests compare against optional
        // values.
        if (!q.executeStep() || q.getColumn(0).isNull()) {
            return std::nullopt;
        }
        return q.getColumn(0).getString();
    }

    test::TempDir dir;
    LayoutCipher cipher{TEST_XOR_KEY};
    std::chrono::milliseconds busy{200};
    LogCapture log;
};

TEST_F(LayoutDatabase, SavingWithoutLastModifiedAddsItAndReadsItBack) {
    const DatabaseManager db = open();
    // A document without last_modified gets a second-resolution UTC stamp ending in Z, appended
    // before it is stored.
    ASSERT_TRUE(db.save_layout("Laminar_Research_C172",
                               ojson{{"aircraft", "Laminar_Research_C172"}, {"type", "G1000"}}));
    const auto doc = db.get_layout("Laminar_Research_C172");
    ASSERT_TRUE(doc);
    const std::string stamp = doc->at("last_modified").get<std::string>();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
    EXPECT_EQ(db.get_last_modified("Laminar_Research_C172"), stamp);
    // Stored compactly, key order kept, the stamp appended.
    EXPECT_EQ(
        cipher.decrypt_data(*db.get_raw_layout("Laminar_Research_C172")),
        R"({"aircraft":"Laminar_Research_C172","type":"G1000","last_modified":")" + stamp + "\"}");
    // Editor is the identifier part before the first underscore and ICAO the part after the last
    // one. panel_type here comes from the document's type key.
    EXPECT_EQ(column("editor", "Laminar_Research_C172"), "Laminar");
    EXPECT_EQ(column("icao", "Laminar_Research_C172"), "C172");
    EXPECT_EQ(column("panel_type", "Laminar_Research_C172"), "G1000");
    EXPECT_TRUE(log.has("[AircraftRepo] Add support of Laminar C172"));
}

TEST_F(LayoutDatabase, TextWithLastModifiedIsStoredByteForByte) {
    const DatabaseManager db = open();
    const std::string text =
        "{ \"type\" : \"eJet\",\n \"name\": \"Zürich\", \"last_modified\": "
        "\"2026-01-01T00:00:00Z\" }";
    // Text that already holds last_modified is encrypted unchanged, keeping its spacing, newline
    // and key order, instead of being serialised again.
    ASSERT_TRUE(db.save_layout("XCrafts_E175", text));
    EXPECT_EQ(*db.get_raw_layout("XCrafts_E175"), cipher.encrypt_data(text));
    EXPECT_EQ(db.get_last_modified("XCrafts_E175"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(db.get_layout("XCrafts_E175")->at("name"), "Zürich");
}

TEST_F(LayoutDatabase, MetadataComesFromTheDocumentOrTheIdentifier) {
    const DatabaseManager db = open();
    struct Case {
        std::string id;
        ojson doc;
        std::optional<std::string> manufacturer, panel_type, icao, editor;
    };
    // An identifier without an underscore and an empty document leave all four columns NULL.
    // Manufacturer comes only from the document. Editor and icao from the document win when
    // present and non-empty, and an empty icao falls back to the identifier's last part.
    const std::vector<Case> cases = {
        {"C172", ojson::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"Aerobask_Phenom_E55P", ojson{{"type", "G1000"}, {"manufacturer", "Garmin"}}, "Garmin",
         "G1000", "E55P", "Aerobask"},
        // "panel_type" wins over "type", even when null.
        {"A_B", ojson{{"type", "eJet"}, {"panel_type", nullptr}, {"icao", "E175"}}, std::nullopt,
         std::nullopt, "E175", "A"},
        {"Tol_A321",
         ojson{{"panel_type", "EFIS"}, {"type", "Other"}, {"editor", "ToLiss"}, {"icao", ""}},
         std::nullopt, "EFIS", "A321", "ToLiss"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db.save_layout(c.id, c.doc)) << c.id;
        EXPECT_EQ(column("manufacturer", c.id), c.manufacturer) << c.id;
        EXPECT_EQ(column("panel_type", c.id), c.panel_type) << c.id;
        EXPECT_EQ(column("icao", c.id), c.icao) << c.id;
        EXPECT_EQ(column("editor", c.id), c.editor) << c.id;
    }
    // For an identifier without an underscore, the log uses Unknown for the editor and the whole
    // identifier as the ICAO.
    EXPECT_TRUE(log.has("[AircraftRepo] Add support of Unknown C172"));
    EXPECT_EQ(db.get_layouts_by_manufacturer("Garmin"),
              std::vector<std::string>{"Aerobask_Phenom_E55P"});
    EXPECT_EQ(db.get_layouts_by_type("EFIS"), std::vector<std::string>{"Tol_A321"});
    EXPECT_EQ(db.get_layouts_by_icao("E175"), std::vector<std::string>{"A_B"});
    EXPECT_EQ(db.get_layouts_by_editor("ToLiss"), std::vector<std::string>{"Tol_A321"});
    // Lookups compare exactly, so case matters.
    EXPECT_TRUE(db.get_layouts_by_editor("toliss").empty());
    const auto all = db.get_all_layouts();
    ASSERT_EQ(all.size(), 4u);
    // Rows come back in insertion order rather than sorted by identifier, because C172 was saved
    // first. to_json writes every column in a fixed key order, with null for missing values.
    EXPECT_EQ(all[0].aircraft_id, "C172");
    EXPECT_EQ(
        all[3].to_json().dump(),
        R"({"aircraft_id":"Tol_A321","manufacturer":null,"panel_type":"EFIS","icao":"A321","editor":"ToLiss"})");
}

TEST_F(LayoutDatabase, SecondSaveKeepsTheRowIdAndReplacesTheDocument) {
    const DatabaseManager db = open();
    ASSERT_TRUE(db.save_layout("A_B", ojson{{"type", "one"}}));
    ASSERT_TRUE(db.save_layout("C_D", ojson{{"type", "other"}}));
    const auto id = column("id", "A_B");
    ASSERT_TRUE(db.save_layout("A_B", ojson{{"type", "two"}}));
    // Saving an existing identifier updates its row in place, so the primary key stays the same,
    // and the log says Update instead of Add.
    EXPECT_EQ(column("id", "A_B"), id);
    EXPECT_EQ(db.get_layout("A_B")->at("type"), "two");
    EXPECT_TRUE(log.has("[AircraftRepo] Update support of A B"));
}

TEST_F(LayoutDatabase, RejectedInputWritesNothing) {
    const DatabaseManager db = open();
    // Text that does not parse is refused and logged, and no row is created.
    EXPECT_FALSE(db.save_layout("A_B", std::string("{not json")));
    EXPECT_TRUE(log.has("[DatabaseManager] Error saving layout for A_B: "));
    EXPECT_FALSE(db.get_raw_layout("A_B"));
    // A JSON array is stored as given: its metadata cannot be read, which is not an error.
    EXPECT_TRUE(db.save_layout("ARR", std::string("[1,2]")));
    EXPECT_EQ(cipher.decrypt_data(*db.get_raw_layout("ARR")), "[1,2]");
    // Deleting an absent row returns false but still logs a row count of zero.
    EXPECT_FALSE(db.delete_layout("nobody"));
    EXPECT_TRUE(log.has("[DatabaseManager] Deleted layout for nobody (Rows: 0)"));
    EXPECT_TRUE(db.delete_layout("ARR"));
    EXPECT_FALSE(db.get_layout("ARR"));
}

TEST_F(LayoutDatabase, OlderSchemaGainsColumnsAndMetadataAtOpen) {
    {
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The older schema is built by hand, with a single type column and none of the metadata or
        // last_modified columns.
        raw.exec(
            "CREATE TABLE aircraft_layouts (id INTEGER PRIMARY KEY AUTOINCREMENT, aircraft_id "
            "TEXT UNIQUE NOT NULL, json_content BLOB NOT NULL, updated_at DATETIME DEFAULT "
            "CURRENT_TIMESTAMP, type TEXT)");
        SQLite::Statement insert(
            raw, "INSERT INTO aircraft_layouts (aircraft_id, json_content, type) VALUES (?, ?, ?)");
        const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
            {"Carenado_BE58", R"({"manufacturer":"Garmin","type":"G1000"})", "G1000"},
            {"Broken_Row", "garbage that is not scrambled JSON", "Other"},
            {"Solo", R"({})", "eJet"},
        };
        for (const auto& [id, doc, type] : rows) {
            // Broken_Row is stored as plain text, so decrypting it yields no JSON and its metadata
            // cannot be read.
            const std::string content = id == "Broken_Row" ? doc : cipher.encrypt_data(doc);
            insert.bind(1, id);
            insert.bind(2, content.data(), static_cast<int>(content.size()));
            insert.bind(3, type);
            insert.exec();
            insert.reset();
        }
    }
    const DatabaseManager db = open();
    // Opening adds each missing column and logs it, copies type into panel_type, then fills
    // metadata from each decrypted document. Broken_Row is logged and skipped, and the count
    // logged is 1.
    for (const char* name : {"manufacturer", "panel_type", "icao", "editor", "last_modified"}) {
        EXPECT_TRUE(log.has(std::string("[DatabaseManager] Migrated: Added '") + name +
                            "' column to aircraft_layouts"));
    }
    EXPECT_TRUE(log.has("[DatabaseManager] Migrated: Copied 'type' data to 'panel_type'"));
    EXPECT_TRUE(log.has("[DatabaseManager] Migration: Could not extract metadata for Broken_Row"));
    EXPECT_TRUE(log.has("[DatabaseManager] Migrated metadata for 1 rows"));
    EXPECT_EQ(column("manufacturer", "Carenado_BE58"), "Garmin");
    EXPECT_EQ(column("editor", "Carenado_BE58"), "Carenado");
    EXPECT_EQ(column("icao", "Carenado_BE58"), "BE58");
    EXPECT_EQ(column("panel_type", "Solo"), "eJet");
    // Broken_Row still gets the panel_type copied from type, since that copy does not need the
    // document.
    EXPECT_EQ(column("panel_type", "Broken_Row"), "Other");
    // Reading Broken_Row fails to decrypt, so it gives none and logs the decryption error.
    EXPECT_FALSE(db.get_layout("Broken_Row"));
    EXPECT_TRUE(log.has("[DatabaseManager] Decryption error for Broken_Row: "));

    // The next open finds nothing left to add.
    LogCapture again;
    const DatabaseManager reopened = open();
    EXPECT_FALSE(again.has("Added '"));
}

// Every kind of unusable file: each call answers false / none / empty with its own line.
TEST_F(LayoutDatabase, UnusableFilesAnswerWithoutCrashing) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    std::unique_ptr<SQLite::Database> locker;
    // Three ways to spoil a file that was valid when the manager opened it: overwrite it with
    // non-SQLite bytes, drop the table, or hold an exclusive transaction from another connection.
    // locker lives outside the lambdas, so the lock stays held through the checks.
    const std::vector<Case> cases = {
        {"corrupt",
         [](const std::filesystem::path& p) { test::write_text(p, std::string(4096, 'Z')); }},
        {"table dropped",
         [](const std::filesystem::path& p) {
             SQLite::Database raw(p.string(), SQLite::OPEN_READWRITE);
             raw.exec("DROP TABLE aircraft_layouts");
         }},
        {"locked by another writer",
         [&locker](const std::filesystem::path& p) {
             locker = std::make_unique<SQLite::Database>(p.string(), SQLite::OPEN_READWRITE);
             locker->exec("BEGIN EXCLUSIVE");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a fresh file, seeded through a separate manager that is closed
        // before the spoiled file is used.
        std::filesystem::remove(db_path());
        {
            const DatabaseManager seed = open();
            ASSERT_TRUE(seed.save_layout("A_B", ojson{{"type", "G1000"}}));
        }
        // Spoiled after the store was opened: the plug-in or the disk can do that any time.
        const DatabaseManager db = open();
        c.spoil(db_path());
        LogCapture lines;
        EXPECT_FALSE(db.save_layout("A_B", ojson{{"type", "x"}}));
        EXPECT_FALSE(db.get_layout("A_B"));
        EXPECT_FALSE(db.get_last_modified("A_B"));
        EXPECT_FALSE(db.delete_layout("A_B"));
        EXPECT_TRUE(db.get_all_layouts().empty());
        EXPECT_TRUE(db.get_layouts_by_icao("B").empty());
        // get_raw_layout still returns a value on failure: a text starting with "Error: " instead
        // of none.
        const auto raw = db.get_raw_layout("A_B");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->rfind("Error: ", 0), 0u) << *raw;
        EXPECT_TRUE(lines.has("[DatabaseManager] Error saving layout for A_B: "));
        EXPECT_TRUE(lines.has("[DatabaseManager] Error retrieving layout for A_B: "));
        EXPECT_TRUE(lines.has("[DatabaseManager] Error getting last_modified for A_B: "));
        EXPECT_TRUE(lines.has("[DatabaseManager] Error deleting layout for A_B: "));
        EXPECT_TRUE(lines.has("[DatabaseManager] Error listing layouts: "));
        EXPECT_TRUE(lines.has("[DatabaseManager] Error listing layouts by ICAO: "));
        // Ends the exclusive transaction of the locked case before the next round removes the
        // file; in the other rounds it does nothing.
        locker.reset();
    }
}

TEST_F(LayoutDatabase, ReadOnlyFileStillAnswersReads) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the super-user";
    }
    {
        const DatabaseManager seed = open();
        ASSERT_TRUE(seed.save_layout("A_B", ojson{{"type", "G1000"}}));
    }
    // With only owner read left, the manager can open and read the file, but every write fails.
    std::filesystem::permissions(db_path(), std::filesystem::perms::owner_read);
    const DatabaseManager db = open();
    EXPECT_FALSE(db.save_layout("A_B", ojson{{"type", "x"}}));
    EXPECT_TRUE(log.has("[DatabaseManager] Error saving layout for A_B: "));
    // The earlier document is still readable after the failed save.
    EXPECT_EQ(db.get_layout("A_B")->at("type"), "G1000");
}

TEST(LayoutTypeOf, ReadsTheStoredTypeOnly) {
    test::TempDir dir;
    const DatabaseManager db(dir / "db.sqlite", LayoutCipher(TEST_XOR_KEY));
    ASSERT_TRUE(db.save_layout("With_Type", ojson{{"type", "eJet"}}));
    ASSERT_TRUE(db.save_layout("Empty_Type", ojson{{"type", ""}}));
    ASSERT_TRUE(db.save_layout("No_Type", ojson{{"panel_type", "G1000"}}));
    // Only a non-empty type key counts, and panel_type is not consulted. An unknown identifier or
    // a null database pointer also gives none.
    EXPECT_EQ(layout_type_of(&db, "With_Type"), "eJet");
    EXPECT_FALSE(layout_type_of(&db, "Empty_Type"));
    EXPECT_FALSE(layout_type_of(&db, "No_Type"));
    EXPECT_FALSE(layout_type_of(&db, "Missing"));
    EXPECT_FALSE(layout_type_of(nullptr, "With_Type"));
}

}  // namespace
}  // namespace korvane
