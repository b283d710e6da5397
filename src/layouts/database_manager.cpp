/*
 * Stores each aircraft layout as one row of the aircraft_layouts table. A row holds the document
 * text, passed through the LayoutCipher, plus plain metadata columns copied out of it, so that
 * lookups can filter without decrypting. Every public call opens its own connection through
 * open_db, does its work, and catches and logs exceptions itself. Construction runs init_db and
 * then migrate_metadata, so the schema exists and older rows have their metadata filled before any
 * other call. layout_metadata is the single rule for deriving those columns; saving and migration
 * both use it, with parse_aircraft_id as the fallback for icao and editor.
 */
#include "layouts/database_manager.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <ctime>

#include "core/logger.hpp"

namespace korvane {

namespace {

using ojson = nlohmann::ordered_json;

// The plug-in owns the file's journal mode and pragmas; we only open it.
SQLite::Database open_db(const std::filesystem::path& path, std::chrono::milliseconds busy) {
    // The third argument is the SQLite busy timeout in milliseconds, so a call waits for another
    // connection's lock instead of failing at once. OPEN_CREATE makes the file on first use.
    return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                            static_cast<int>(busy.count()));
}

// These columns were added after the first schema. init_db tries to add each one on every start
// and relies on ALTER TABLE failing when the column already exists.
constexpr std::array<std::pair<const char*, const char*>, 5> ADDED_COLUMNS{{
    {"manufacturer", "TEXT DEFAULT NULL"},
    {"panel_type", "TEXT DEFAULT NULL"},
    {"icao", "TEXT DEFAULT NULL"},
    {"editor", "TEXT DEFAULT NULL"},
    {"last_modified", "TEXT DEFAULT NULL"},
}};

// A metadata value as the column keeps it: text as is, null as NULL, anything else as JSON.
std::optional<std::string> column_value(const ojson& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Numbers, booleans, arrays and objects are kept as their JSON text, so a manufacturer of 5
    // becomes "5" and true becomes "true".
    return value.dump();
}

// A missing key and a JSON null both give std::nullopt, so the caller cannot tell them apart.
std::optional<std::string> member(const ojson& doc, const char* key) {
    const auto it = doc.find(key);
    return it == doc.end() ? std::nullopt : column_value(*it);
}

// An empty string counts as missing, and this is what decides whether the aircraft_id fallback is
// used.
bool filled(const std::optional<std::string>& v) {
    return v && !v->empty();
}

// An empty optional binds SQL NULL, so the column stores NULL rather than an empty string.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
    if (v) {
        st.bind(index, *v);
    } else {
        st.bind(index);
    }
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    return column.getString();
}

std::string dump_compact(const ojson& doc) {
    return doc.dump(-1, ' ', true);
}

}  // namespace

nlohmann::ordered_json LayoutRecord::to_json() const {
    // Missing optionals become JSON null, so every key is always present in the output.
    auto value = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(); };
    return ojson{{"aircraft_id", aircraft_id},
                 {"manufacturer", value(manufacturer)},
                 {"panel_type", value(panel_type)},
                 {"icao", value(icao)},
                 {"editor", value(editor)}};
}

std::pair<std::string, std::string> parse_aircraft_id(const std::string& aircraft_id) {
    const std::size_t first = aircraft_id.find('_');
    if (first == std::string::npos) {
        return {};
    }
    // Only the first and the last underscore are used, so middle parts are dropped. For example,
    // "abc_x_a320" gives editor "abc" and icao "a320", while "abc_" gives an empty icao.
    return {aircraft_id.substr(0, first), aircraft_id.substr(aircraft_id.rfind('_') + 1)};
}

LayoutMetadata layout_metadata(const std::string& aircraft_id, const ojson& document) {
    LayoutMetadata meta;
    // A document that is not an object, such as an array, yields all fields empty and gets no
    // fallback from the id either.
    if (!document.is_object()) {
        return meta;
    }
    meta.manufacturer = member(document, "manufacturer");
    // A "panel_type" key wins even when its value is null. The older "type" key counts only when
    // "panel_type" is absent.
    meta.panel_type =
        document.contains("panel_type") ? member(document, "panel_type") : member(document, "type");
    meta.icao = member(document, "icao");
    meta.editor = member(document, "editor");
    // The id is parsed only when icao or editor is missing or empty. Values the document supplies
    // are never overwritten, and an empty part taken from the id stays nullopt rather than "".
    if (!filled(meta.icao) || !filled(meta.editor)) {
        const auto [editor, icao] = parse_aircraft_id(aircraft_id);
        if (!filled(meta.icao)) {
            meta.icao = icao.empty() ? std::nullopt : std::optional<std::string>(icao);
        }
        if (!filled(meta.editor)) {
            meta.editor = editor.empty() ? std::nullopt : std::optional<std::string>(editor);
        }
    }
    meta.last_modified = member(document, "last_modified");
    return meta;
}

std::string utc_timestamp_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    std::array<char, 32> buffer{};
    // strftime returns 0 when the text does not fit, which would give an empty string. The fixed
    // format needs 20 characters, well inside the 32-byte buffer.
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer.data(), n);
}

DatabaseManager::DatabaseManager(std::filesystem::path db_path, LayoutCipher cipher,
                                 std::chrono::milliseconds busy_timeout)
    : db_path_(std::move(db_path)), cipher_(std::move(cipher)), busy_timeout_(busy_timeout) {
    // A failed init_db is logged and migrate_metadata is skipped. Later calls on this object then
    // fail and log one by one; the constructor itself does not throw.
    try {
        init_db();
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error initializing DB: {}", e.what());
        return;
    }
    migrate_metadata();
}

void DatabaseManager::init_db() const {
    SQLite::Database db = open_db(db_path_, busy_timeout_);
    // All schema steps share one transaction. If an exception escapes before commit, the
    // Transaction destructor rolls back, and the constructor catches the exception.
    SQLite::Transaction transaction(db);
    db.exec(
        "CREATE TABLE IF NOT EXISTS aircraft_layouts ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "aircraft_id TEXT UNIQUE NOT NULL, "
        "json_content BLOB NOT NULL, "
        "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
    for (const auto& [column, declaration] : ADDED_COLUMNS) {
        try {
            db.exec(
                fmt::format("ALTER TABLE aircraft_layouts ADD COLUMN {} {}", column, declaration));
            log_line("[DatabaseManager] Migrated: Added '{}' column to aircraft_layouts", column);
        } catch (const SQLite::Exception&) {
            // The column is already there.
        }
    }
    try {
        bool has_type = false;
        SQLite::Statement info(db, "PRAGMA table_info(aircraft_layouts)");
        while (info.executeStep()) {
            has_type = has_type || info.getColumn(1).getString() == "type";
        }
        if (has_type) {
            // Only NULL panel_type values are filled, so running this on every start leaves values
            // written by later saves untouched.
            db.exec("UPDATE aircraft_layouts SET panel_type = type WHERE panel_type IS NULL");
            log_line("[DatabaseManager] Migrated: Copied 'type' data to 'panel_type'");
        }
    } catch (const std::exception& e) {
        // A failure here is only logged; the column additions above are still committed.
        log_line("[DatabaseManager] Type->panel_type migration note: {}", e.what());
    }
    transaction.commit();
}

void DatabaseManager::migrate_metadata() const {
    try {
        SQLite::Database db = open_db(db_path_, busy_timeout_);
        std::vector<std::pair<std::string, std::string>> rows;
        {
            SQLite::Statement query(db,
                                    "SELECT aircraft_id, json_content FROM aircraft_layouts "
                                    "WHERE manufacturer IS NULL OR panel_type IS NULL "
                                    "OR icao IS NULL OR editor IS NULL");
            while (query.executeStep()) {
                rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
            }
        }
        if (rows.empty()) {
            return;
        }
        // All updates share one transaction. A row that fails to decrypt or parse is logged and
        // skipped, while the other rows are still committed.
        SQLite::Transaction transaction(db);
        int updated = 0;
        for (const auto& [aircraft_id, content] : rows) {
            try {
                const ojson doc = ojson::parse(cipher_.decrypt_data(content));
                const LayoutMetadata meta = layout_metadata(aircraft_id, doc);
                // A row from which nothing can be derived is left as it is. It matches the SELECT
                // again on every start and is retried each time.
                if (!filled(meta.manufacturer) && !filled(meta.panel_type) && !filled(meta.icao) &&
                    !filled(meta.editor)) {
                    continue;
                }
                // COALESCE keeps the existing column value wherever the derived value is NULL, so
                // migration only fills gaps. For example, a manufacturer already set to "X" with a
                // derived null stays "X".
                SQLite::Statement update(
                    db,
                    "UPDATE aircraft_layouts SET manufacturer = COALESCE(?, manufacturer), "
                    "panel_type = COALESCE(?, panel_type), icao = COALESCE(?, icao), "
                    "editor = COALESCE(?, editor) WHERE aircraft_id = ?");
                bind_optional(update, 1, meta.manufacturer);
                bind_optional(update, 2, meta.panel_type);
                bind_optional(update, 3, meta.icao);
                bind_optional(update, 4, meta.editor);
                update.bind(5, aircraft_id);
                update.exec();
                ++updated;
            } catch (const std::exception& e) {
                log_line("[DatabaseManager] Migration: Could not extract metadata for {}: {}",
                         aircraft_id, e.what());
            }
        }
        transaction.commit();
        if (updated > 0) {
            log_line("[DatabaseManager] Migrated metadata for {} rows", updated);
        }
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Metadata migration error: {}", e.what());
    }
}

// The document is serialized compactly and passed as already parsed, so store does not parse it a
// second time.
bool DatabaseManager::save_layout(const std::string& aircraft_id, const ojson& document) const {
    try {
        return store(aircraft_id, dump_compact(document), &document);
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error saving layout for {}: {}", aircraft_id, e.what());
        return false;
    }
}

// Text that is not valid JSON throws in store's parse and ends up here as false.
bool DatabaseManager::save_layout(const std::string& aircraft_id,
                                  const std::string& json_text) const {
    try {
        return store(aircraft_id, json_text, nullptr);
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error saving layout for {}: {}", aircraft_id, e.what());
        return false;
    }
}

bool DatabaseManager::store(const std::string& aircraft_id, std::string text,
                            const ojson* parsed) const {
    // Both overloads arrive here; the parsed pointer only spares a second parse of the same text.
    ojson document = parsed ? *parsed : ojson::parse(text);
    LayoutMetadata meta = layout_metadata(aircraft_id, document);
    // If an object document has no non-empty last_modified, the current UTC time is written into
    // both the column and the document, and the text is re-serialized so the two agree. Non-object
    // documents are stored without a timestamp.
    if (document.is_object() && !filled(meta.last_modified)) {
        meta.last_modified = utc_timestamp_now();
        document["last_modified"] = *meta.last_modified;
        text = dump_compact(document);
    }
    // The cipher runs before the connection is opened, so a cipher failure throws without touching
    // the database.
    const std::string scrambled = cipher_.encrypt_data(text);

    SQLite::Database db = open_db(db_path_, busy_timeout_);
    SQLite::Transaction transaction(db);
    // The existence check only chooses between "Add" and "Update" in the log line. It runs inside
    // the same transaction as the write, so both see the same state.
    bool existed = false;
    {
        SQLite::Statement lookup(db, "SELECT 1 FROM aircraft_layouts WHERE aircraft_id = ?");
        lookup.bind(1, aircraft_id);
        existed = lookup.executeStep();
    }
    // On conflict, every metadata column is replaced with the new value, NULLs included, unlike
    // the COALESCE in migrate_metadata. Saving a document without an editor therefore clears the
    // old editor, unless the id supplies one.
    SQLite::Statement upsert(
        db,
        "INSERT INTO aircraft_layouts (aircraft_id, json_content, manufacturer, panel_type, "
        "icao, editor, last_modified, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "CURRENT_TIMESTAMP) ON CONFLICT(aircraft_id) DO UPDATE SET "
        "json_content = excluded.json_content, manufacturer = excluded.manufacturer, "
        "panel_type = excluded.panel_type, icao = excluded.icao, editor = excluded.editor, "
        "last_modified = excluded.last_modified, updated_at = CURRENT_TIMESTAMP");
    upsert.bind(1, aircraft_id);
    // The content is bound as a blob with an explicit length, so the scrambled bytes are stored
    // whole, including any zero bytes.
    upsert.bind(2, scrambled.data(), static_cast<int>(scrambled.size()));
    bind_optional(upsert, 3, meta.manufacturer);
    bind_optional(upsert, 4, meta.panel_type);
    bind_optional(upsert, 5, meta.icao);
    bind_optional(upsert, 6, meta.editor);
    bind_optional(upsert, 7, meta.last_modified);
    upsert.exec();
    transaction.commit();
    // The log line falls back to "Unknown" for an empty editor and to aircraft_id for an empty
    // icao.
    log_line("[AircraftRepo] {} support of {} {}", existed ? "Update" : "Add",
             filled(meta.editor) ? *meta.editor : std::string("Unknown"),
             filled(meta.icao) ? *meta.icao : aircraft_id);
    return true;
}

std::optional<std::string> DatabaseManager::select_content(const std::string& aircraft_id) const {
    SQLite::Database db = open_db(db_path_, busy_timeout_);
    SQLite::Statement query(db, "SELECT json_content FROM aircraft_layouts WHERE aircraft_id = ?");
    query.bind(1, aircraft_id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return query.getColumn(0).getString();
}

// A missing row, a database error, and content that fails to decrypt or parse all return nullopt;
// only the log line tells them apart.
std::optional<ojson> DatabaseManager::get_layout(const std::string& aircraft_id) const {
    std::optional<std::string> content;
    try {
        content = select_content(aircraft_id);
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error retrieving layout for {}: {}", aircraft_id, e.what());
        return std::nullopt;
    }
    if (!content) {
        return std::nullopt;
    }
    try {
        return ojson::parse(cipher_.decrypt_data(*content));
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Decryption error for {}: {}", aircraft_id, e.what());
        return std::nullopt;
    }
}

std::optional<std::string> DatabaseManager::get_raw_layout(const std::string& aircraft_id) const {
    try {
        return select_content(aircraft_id);
    } catch (const std::exception& e) {
        // The error comes back as the value itself, so callers must look for the "Error: " prefix
        // to tell it apart from stored content.
        return std::string("Error: ") + e.what();
    }
}

std::optional<std::string> DatabaseManager::get_last_modified(
    const std::string& aircraft_id) const {
    try {
        SQLite::Database db = open_db(db_path_, busy_timeout_);
        SQLite::Statement query(db,
                                "SELECT last_modified FROM aircraft_layouts WHERE aircraft_id = ?");
        query.bind(1, aircraft_id);
        // A missing row and a NULL column both give nullopt.
        if (!query.executeStep()) {
            return std::nullopt;
        }
        return optional_text(query.getColumn(0));
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error getting last_modified for {}: {}", aircraft_id, e.what());
        return std::nullopt;
    }
}

bool DatabaseManager::delete_layout(const std::string& aircraft_id) const {
    try {
        SQLite::Database db = open_db(db_path_, busy_timeout_);
        SQLite::Statement remove(db, "DELETE FROM aircraft_layouts WHERE aircraft_id = ?");
        remove.bind(1, aircraft_id);
        // exec returns the number of changed rows, so deleting an unknown id returns false and
        // logs "Rows: 0".
        const int count = remove.exec();
        log_line("[DatabaseManager] Deleted layout for {} (Rows: {})", aircraft_id, count);
        return count > 0;
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error deleting layout for {}: {}", aircraft_id, e.what());
        return false;
    }
}

// Only the metadata columns are read, so listing never decrypts. There is no ORDER BY, so the
// order is whatever SQLite returns.
std::vector<LayoutRecord> DatabaseManager::get_all_layouts() const {
    std::vector<LayoutRecord> records;
    try {
        SQLite::Database db = open_db(db_path_, busy_timeout_);
        SQLite::Statement query(db,
                                "SELECT aircraft_id, manufacturer, panel_type, icao, editor "
                                "FROM aircraft_layouts");
        while (query.executeStep()) {
            records.push_back(
                LayoutRecord{query.getColumn(0).getString(), optional_text(query.getColumn(1)),
                             optional_text(query.getColumn(2)), optional_text(query.getColumn(3)),
                             optional_text(query.getColumn(4))});
        }
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error listing layouts: {}", e.what());
        // An error part-way through discards the rows already read and returns an empty list.
        return {};
    }
    return records;
}

// column is inserted into the SQL text while value is bound as a parameter; label appears only in
// the error log.
std::vector<std::string> DatabaseManager::ids_where(const char* column, const char* label,
                                                    const std::string& value) const {
    std::vector<std::string> ids;
    try {
        SQLite::Database db = open_db(db_path_, busy_timeout_);
        // `column` is one of four fixed names chosen in this file, never outside input.
        SQLite::Statement query(
            db, fmt::format("SELECT aircraft_id FROM aircraft_layouts WHERE {} = ?", column));
        query.bind(1, value);
        while (query.executeStep()) {
            ids.push_back(query.getColumn(0).getString());
        }
    } catch (const std::exception& e) {
        log_line("[DatabaseManager] Error listing layouts by {}: {}", label, e.what());
        return {};
    }
    return ids;
}

std::vector<std::string> DatabaseManager::get_layouts_by_panel_type(
    const std::string& value) const {
    return ids_where("panel_type", "panel_type", value);
}

std::vector<std::string> DatabaseManager::get_layouts_by_manufacturer(
    const std::string& value) const {
    return ids_where("manufacturer", "manufacturer", value);
}

std::vector<std::string> DatabaseManager::get_layouts_by_icao(const std::string& value) const {
    return ids_where("icao", "ICAO", value);
}

std::vector<std::string> DatabaseManager::get_layouts_by_editor(const std::string& value) const {
    return ids_where("editor", "editor", value);
}

// Reads "type" from the decrypted document, not the panel_type column, so a document that has only
// "panel_type" gives nothing.
std::optional<std::string> layout_type_of(const DatabaseManager* db,
                                          const std::string& aircraft_id) {
    if (db == nullptr || aircraft_id.empty()) {
        return std::nullopt;
    }
    const std::optional<ojson> doc = db->get_layout(aircraft_id);
    if (!doc || !doc->is_object()) {
        return std::nullopt;
    }
    const auto it = doc->find("type");
    // A non-string type, such as a number, is rejected here rather than converted.
    if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace korvane
