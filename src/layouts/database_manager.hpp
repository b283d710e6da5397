// Any thread, no lock needed: every call opens its own connection (waiting up to 5 s for a lock
// held by another writer such as the bridge plug-in) and closes it. Failures are logged and
// answered with false, an empty optional or an empty list; nothing throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "layouts/security.hpp"

namespace korvane {

struct LayoutRecord {
    std::string aircraft_id;
    std::optional<std::string> manufacturer;
    std::optional<std::string> panel_type;
    std::optional<std::string> icao;
    std::optional<std::string> editor;

    nlohmann::ordered_json to_json() const;
};

// Metadata columns derived from a document (null = std::nullopt).
struct LayoutMetadata {
    std::optional<std::string> manufacturer;
    std::optional<std::string> panel_type;
    std::optional<std::string> icao;
    std::optional<std::string> editor;
    std::optional<std::string> last_modified;
};

// editor = part before the first "_", icao = part after the last; both empty without "_".
std::pair<std::string, std::string> parse_aircraft_id(const std::string& aircraft_id);
LayoutMetadata layout_metadata(const std::string& aircraft_id,
                               const nlohmann::ordered_json& document);
// The current UTC time as 2026-02-28T14:05:09Z.
std::string utc_timestamp_now();

class DatabaseManager {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

    // Creates or extends the schema and fills in missing metadata; errors are logged.
    // `busy_timeout`: how long a call waits for a lock another writer holds.
    DatabaseManager(std::filesystem::path db_path, LayoutCipher cipher,
                    std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& path() const { return db_path_; }
    const LayoutCipher& cipher() const { return cipher_; }

    bool save_layout(const std::string& aircraft_id, const nlohmann::ordered_json& document) const;
    // A JSON text, stored unchanged unless "last_modified" has to be added.
    bool save_layout(const std::string& aircraft_id, const std::string& json_text) const;
    std::optional<nlohmann::ordered_json> get_layout(const std::string& aircraft_id) const;
    // The stored scrambled text; "Error: {error}" (unlogged) when the read fails.
    std::optional<std::string> get_raw_layout(const std::string& aircraft_id) const;
    std::optional<std::string> get_last_modified(const std::string& aircraft_id) const;
    bool delete_layout(const std::string& aircraft_id) const;
    std::vector<LayoutRecord> get_all_layouts() const;
    std::vector<std::string> get_layouts_by_panel_type(const std::string& value) const;
    std::vector<std::string> get_layouts_by_type(const std::string& value) const {
        return get_layouts_by_panel_type(value);
    }
    std::vector<std::string> get_layouts_by_manufacturer(const std::string& value) const;
    std::vector<std::string> get_layouts_by_icao(const std::string& value) const;
    std::vector<std::string> get_layouts_by_editor(const std::string& value) const;

  private:
    void init_db() const;
    void migrate_metadata() const;
    // The stored scrambled text, or nothing without a row; throws on database errors.
    std::optional<std::string> select_content(const std::string& aircraft_id) const;
    bool store(const std::string& aircraft_id, std::string text,
               const nlohmann::ordered_json* parsed) const;
    std::vector<std::string> ids_where(const char* column, const char* label,
                                       const std::string& value) const;

    std::filesystem::path db_path_;
    LayoutCipher cipher_;
    std::chrono::milliseconds busy_timeout_;
};

// The "type" of the layout stored for `aircraft_id`, or nothing when there is no database, no
// layout or no non-empty text type.
std::optional<std::string> layout_type_of(const DatabaseManager* db,
                                          const std::string& aircraft_id);

}  // namespace korvane
