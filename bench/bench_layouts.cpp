// Dataref search over a catalogue of realistic size and the compatible-aircraft query over a
// store of 500 layouts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "build_paths.hpp"
#include "core/file_util.hpp"
#include "layouts/aircraft_datarefs.hpp"
#include "layouts/database_manager.hpp"

namespace {

using namespace korvane;
namespace fs = std::filesystem;

// Root of the catalogue lists, one directory above the source tree that KORVANE_SOURCE_DIR names;
// every file below is read relative to it.
const fs::path SHARED = fs::path(KORVANE_SOURCE_DIR) / ".." / "shared" / "data" / "catalogue";

// Built-in tables completed from X-Plane 12's lists, plus the published aircraft lists as
// aircraft tables: about thirty thousand candidates, like the full catalogue.
const DatarefSearchIndex& full_index() {
    // A function-local static, built on the first call only, so loading and parsing the lists
    // happen outside the timed loops and every benchmark searches the same index.
    static const DatarefSearchIndex index = [] {
        // Works on a copy of the built-in catalogue, so adding the lists leaves the catalogue that
        // builtin() points to unchanged.
        DatarefCatalogue c = *DatarefCatalogue::builtin();
        // A file that cannot be read adds nothing, because value_or supplies empty text.
        c.add_xplane_datarefs(read_file(SHARED / "xp12-DataRefs.txt").value_or(""));
        c.add_xplane_commands(read_file(SHARED / "xp12-Commands.txt").value_or(""));
        std::vector<std::string> candidates = c.search_candidates();
        for (const char* name : {"toliss-a320-datarefs.json", "toliss-a320-commands.json"}) {
            // Parsing with exceptions turned off yields a discarded value on bad or missing input;
            // that value fails is_object below, so the file is skipped.
            const auto doc =
                nlohmann::json::parse(read_file(SHARED / name).value_or("{}"), nullptr, false);
            if (doc.is_object() && doc.contains("data")) {
                for (const auto& item : doc["data"]) {
                    // An item without a "name" field adds an empty string as a candidate.
                    candidates.push_back(item.value("name", ""));
                }
            }
        }
        // These lists hold one name per line.
        for (const char* name : {"xpdrb-datarefs_2.txt", "xpdrb-commands_2.txt"}) {
            const std::string text = read_file(SHARED / name).value_or("");
            std::size_t pos = 0;
            while (pos < text.size()) {
                // On the last line, which has no newline, find returns npos; min clamps it to the
                // text's end, so substr takes the rest of the text.
                const std::size_t end = std::min(text.find('\n', pos), text.size());
                // Empty lines, where two newlines follow each other, add no candidate.
                if (end > pos) {
                    candidates.push_back(text.substr(pos, end - pos));
                }
                pos = end + 1;
            }
        }
        return DatarefSearchIndex(std::move(candidates));
    }();
    return index;
}

void BM_SearchDatarefs(benchmark::State& state, const char* query) {
    const DatarefSearchIndex& index = full_index();
    std::size_t found = 0;
    // Only the search is timed; the result count from the last pass is reported after the loop
    // ends.
    for (auto _ : state) {
        auto results = index.search(query);
        found = results.size();
        // Keeps the compiler from dropping the search whose results are otherwise unused.
        benchmark::DoNotOptimize(results);
    }
    state.counters["candidates"] = static_cast<double>(index.size());
    state.counters["results"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_SearchDatarefs, one_word, "transponder")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchDatarefs, two_words, "autopilot heading")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchDatarefs, no_match, "zzqx nothing")->Unit(benchmark::kMicrosecond);

// What "get_compatible_aircraft" does on the worker pool: list, then unscramble every layout.
void BM_CompatibleAircraft(benchmark::State& state) {
    // A random suffix gives each run its own directory and database.
    const fs::path dir =
        fs::temp_directory_path() / ("korvane-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    {
        // The seeding manager lives in its own scope, so it is destroyed before the measured
        // manager opens the same file with the same key.
        const DatabaseManager seed(dir / "aircraft_layouts.db",
                                   LayoutCipher("0123456789abcdefghijABCDEFGHIJ!?"));
        nlohmann::ordered_json windows = nlohmann::ordered_json::array();
        for (int w = 0; w < 6; ++w) {
            windows.push_back(
                {{"id", w}, {"name", "PFD"}, {"x", 10 * w}, {"y", 0}, {"w", 400}, {"h", 300}});
        }
        // 500 layouts, with every third one typed G1000 (i % 3 == 0 for i = 0, 3, …, 498), so each
        // pass should count 167 matches.
        for (int i = 0; i < 500; ++i) {
            seed.save_layout("Editor_" + std::to_string(i) + "_A" + std::to_string(i),
                             nlohmann::ordered_json{{"version", "2.0"},
                                                    {"type", i % 3 == 0 ? "G1000" : "eJet"},
                                                    {"width", 2048},
                                                    {"height", 2048},
                                                    {"windows", windows}});
        }
    }
    const DatabaseManager db(dir / "aircraft_layouts.db",
                             LayoutCipher("0123456789abcdefghijABCDEFGHIJ!?"));
    std::size_t matches = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter reports the count from one pass and not a running
        // total.
        matches = 0;
        for (const auto& record : db.get_all_layouts()) {
            // Each listed record is fetched again by its id, so every layout is read back in full;
            // an empty result is skipped.
            const auto doc = db.get_layout(record.aircraft_id);
            // A layout without "type" defaults to "generic" and so is never counted.
            if (doc && doc->value("type", "generic").find("G1000") != std::string::npos) {
                ++matches;
            }
        }
    }
    state.counters["matches"] = static_cast<double>(matches);
    // The error_code overload keeps a failed cleanup from throwing out of the benchmark.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CompatibleAircraft)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
