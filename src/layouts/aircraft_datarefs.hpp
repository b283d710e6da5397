// Any thread once built (read-only). The dataref and command catalogue the tablets search: the
// built-in tables compiled into the program, optionally completed from an X-Plane
// installation's own lists. Loading a file that cannot be read leaves the tables as they were.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// path -> value (type label, description or empty), in search order.
using CatalogueEntries = std::vector<std::pair<std::string, std::string>>;
// aircraft label -> its paths, in table order.
using AircraftCatalogue = std::vector<std::pair<std::string, CatalogueEntries>>;

struct DatarefCatalogue {
    CatalogueEntries COMMON_DATAREFS;
    CatalogueEntries COMMON_COMMANDS;
    AircraftCatalogue AIRCRAFT_DATAREFS;
    AircraftCatalogue AIRCRAFT_COMMANDS;

    // Parses the "[table]" / "[table label]" text format of the built-in data file.
    static DatarefCatalogue parse(std::string_view text);
    // The built-in tables, parsed once and shared.
    static std::shared_ptr<const DatarefCatalogue> builtin();

    // Adds the "sim/" paths of X-Plane's "DataRefs.txt" (tab-separated; first line a version
    // header) or "Commands.txt" (path, spaces, description) that are not listed yet, after the
    // last "sim/" row so the add-on rows stay last. Returns how many were added.
    std::size_t add_xplane_datarefs(std::string_view datarefs_txt);
    std::size_t add_xplane_commands(std::string_view commands_txt);

    // Every path in search order: common datarefs, common commands, each aircraft's commands,
    // each aircraft's datarefs. Duplicates are kept.
    std::vector<std::string> search_candidates() const;
};

// The built-in catalogue completed from "Resources/plugins/DataRefs.txt" and "Commands.txt" of
// `xplane_folder` (blocking file reads: worker thread).
std::shared_ptr<const DatarefCatalogue> catalogue_with_xplane_lists(
    const std::filesystem::path& xplane_folder);

// The candidates lower-cased once, so a search is one pass of substring checks.
class DatarefSearchIndex {
  public:
    static constexpr std::size_t MAX_RESULTS = 501;

    explicit DatarefSearchIndex(std::vector<std::string> candidates);
    explicit DatarefSearchIndex(const DatarefCatalogue& catalogue)
        : DatarefSearchIndex(catalogue.search_candidates()) {}

    std::size_t size() const { return paths_.size(); }
    // Paths (as listed) whose lower-case form holds every white-space-separated token of the
    // lower-cased query, in candidate order, at most `limit`.
    std::vector<std::string> search(std::string_view query, std::size_t limit = MAX_RESULTS) const;

  private:
    std::vector<std::string> paths_;
    std::vector<std::string> lowered_;
};

std::string ascii_lower(std::string_view text);

}  // namespace korvane
