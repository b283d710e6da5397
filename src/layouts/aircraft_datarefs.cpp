/*
 * Builds the searchable catalogue of simulator paths. A line-based parser fills the common and
 * per-aircraft tables from the built-in text, and the X-Plane list readers splice extra "sim/"
 * paths into the common tables. catalogue_with_xplane_lists copies the shared built-in catalogue
 * before adding to it, so the parsed-once original never changes. DatarefSearchIndex keeps the
 * flattened path list beside a lower-cased copy at the same indexes, and each search scans that
 * copy in order.
 */
#include "layouts/aircraft_datarefs.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/file_util.hpp"

namespace korvane {

std::string_view builtin_catalogue_text();  // generated from data/catalogue.txt

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    // Calls f with each line and its zero-based number, with the newline and one trailing carriage
    // return removed. A final newline adds no extra empty line, but empty lines in between are
    // passed on.
    std::size_t line_number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        f(line, line_number++);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The linear lookup makes a label that appears under several headers keep adding to one table. New
// labels are appended in order of first appearance.
CatalogueEntries& aircraft_table(AircraftCatalogue& tables, const std::string& label) {
    for (auto& [name, entries] : tables) {
        if (name == label) {
            return entries;
        }
    }
    return tables.emplace_back(label, CatalogueEntries{}).second;
}

// New "sim/" paths go right after the last listed "sim/" row: the add-on rows stay at the end.
std::size_t insert_sim_paths(CatalogueEntries& table, const std::vector<std::string>& paths) {
    // known holds every path already in the table, "sim/" or not, and grows as paths are accepted,
    // so repeats within paths are dropped too.
    std::unordered_set<std::string> known;
    std::size_t insert_at = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        known.insert(table[i].first);
        if (table[i].first.rfind("sim/", 0) == 0) {
            // Example: rows sim/a, sim/b, addon/x give insert_at 2, so a new sim/c lands before
            // addon/x. With no "sim/" row, new paths go to the front.
            insert_at = i + 1;
        }
    }
    CatalogueEntries fresh;
    for (const std::string& path : paths) {
        if (path.rfind("sim/", 0) == 0 && known.insert(path).second) {
            fresh.emplace_back(path, std::string());
        }
    }
    table.insert(table.begin() + static_cast<std::ptrdiff_t>(insert_at), fresh.begin(),
                 fresh.end());
    return fresh.size();
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    // Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

DatarefCatalogue DatarefCatalogue::parse(std::string_view text) {
    DatarefCatalogue catalogue;
    // Rows before any header, or under a header naming no known table, have no target and are
    // skipped until the next known header.
    CatalogueEntries* current = nullptr;
    for_each_line(text, [&](std::string_view raw, std::size_t) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            return;
        }
        if (line.front() == '[' && line.back() == ']') {
            // Example: "[aircraft_datarefs E55P]" gives table "aircraft_datarefs" and label
            // "E55P". Without a space the label is empty, and everything after the first space is
            // the label.
            const std::string_view header = line.substr(1, line.size() - 2);
            const std::size_t space = header.find(' ');
            const std::string_view table = header.substr(0, space);
            const std::string label = space == std::string_view::npos
                                          ? std::string()
                                          : std::string(header.substr(space + 1));
            if (table == "common_datarefs") {
                current = &catalogue.COMMON_DATAREFS;
            } else if (table == "common_commands") {
                current = &catalogue.COMMON_COMMANDS;
            } else if (table == "aircraft_datarefs") {
                current = &aircraft_table(catalogue.AIRCRAFT_DATAREFS, label);
            } else if (table == "aircraft_commands") {
                current = &aircraft_table(catalogue.AIRCRAFT_COMMANDS, label);
            } else {
                current = nullptr;
            }
            return;
        }
        if (current == nullptr) {
            return;
        }
        // A row is a path, optionally followed by a tab and its value. With no tab the value is
        // empty, and both parts are trimmed.
        const std::size_t tab = line.find('\t');
        current->emplace_back(std::string(trim(line.substr(0, tab))),
                              tab == std::string_view::npos
                                  ? std::string()
                                  : std::string(trim(line.substr(tab + 1))));
    });
    return catalogue;
}

std::shared_ptr<const DatarefCatalogue> DatarefCatalogue::builtin() {
    // As a function-local static, the text is parsed on the first call only and later calls share
    // that object. The language makes the first initialisation safe across threads.
    static const auto catalogue =
        std::make_shared<const DatarefCatalogue>(parse(builtin_catalogue_text()));
    return catalogue;
}

std::size_t DatarefCatalogue::add_xplane_datarefs(std::string_view datarefs_txt) {
    std::vector<std::string> paths;
    for_each_line(datarefs_txt, [&](std::string_view line, std::size_t number) {
        // Line 0 is the version header.
        if (number == 0) {
            return;
        }
        const std::string_view path = trim(line.substr(0, line.find('\t')));
        if (!path.empty()) {
            paths.emplace_back(path);
        }
    });
    return insert_sim_paths(COMMON_DATAREFS, paths);
}

std::size_t DatarefCatalogue::add_xplane_commands(std::string_view commands_txt) {
    std::vector<std::string> paths;
    for_each_line(commands_txt, [&](std::string_view line, std::size_t) {
        line = trim(line);
        std::size_t end = 0;
        // The path is the first run of non-space characters, and the rest of the line is ignored.
        while (end < line.size() && !is_space(line[end])) {
            ++end;
        }
        if (end > 0) {
            paths.emplace_back(line.substr(0, end));
        }
    });
    return insert_sim_paths(COMMON_COMMANDS, paths);
}

std::vector<std::string> DatarefCatalogue::search_candidates() const {
    std::vector<std::string> out;
    auto add = [&out](const CatalogueEntries& entries) {
        for (const auto& entry : entries) {
            out.push_back(entry.first);
        }
    };
    add(COMMON_DATAREFS);
    add(COMMON_COMMANDS);
    for (const auto& aircraft : AIRCRAFT_COMMANDS) {
        add(aircraft.second);
    }
    for (const auto& aircraft : AIRCRAFT_DATAREFS) {
        add(aircraft.second);
    }
    return out;
}

std::shared_ptr<const DatarefCatalogue> catalogue_with_xplane_lists(
    const std::filesystem::path& xplane_folder) {
    // A mutable copy of the shared tables, so the additions never reach DatarefCatalogue::builtin.
    auto catalogue = std::make_shared<DatarefCatalogue>(*DatarefCatalogue::builtin());
    const std::filesystem::path plugins = xplane_folder / "Resources" / "plugins";
    if (const auto datarefs = read_file(plugins / "DataRefs.txt")) {
        catalogue->add_xplane_datarefs(*datarefs);
    }
    if (const auto commands = read_file(plugins / "Commands.txt")) {
        catalogue->add_xplane_commands(*commands);
    }
    return catalogue;
}

DatarefSearchIndex::DatarefSearchIndex(std::vector<std::string> candidates)
    : paths_(std::move(candidates)) {
    // lowered_[k] is the lower-case form of paths_[k], and search relies on that pairing to return
    // the original spelling.
    lowered_.reserve(paths_.size());
    for (const std::string& path : paths_) {
        lowered_.push_back(ascii_lower(path));
    }
}

std::vector<std::string> DatarefSearchIndex::search(std::string_view query,
                                                    std::size_t limit) const {
    const std::string lowered = ascii_lower(query);
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // The token views point into lowered, which outlives their use below.
    while (i < lowered.size()) {
        while (i < lowered.size() && is_space(lowered[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < lowered.size() && !is_space(lowered[end])) {
            ++end;
        }
        if (end > i) {
            tokens.emplace_back(lowered.data() + i, end - i);
        }
        i = end;
    }
    std::vector<std::string> results;
    for (std::size_t k = 0; k < lowered_.size() && results.size() < limit; ++k) {
        const std::string& candidate = lowered_[k];
        // With no tokens all_of is true, so a blank query matches every candidate up to limit.
        // Example: "FLAP ratio" gives tokens "flap" and "ratio", and both occur in
        // "sim/cockpit2/controls/flap_ratio".
        const bool match = std::all_of(tokens.begin(), tokens.end(), [&](std::string_view t) {
            return candidate.find(t) != std::string::npos;
        });
        if (match) {
            results.push_back(paths_[k]);
        }
    }
    return results;
}

}  // namespace korvane
