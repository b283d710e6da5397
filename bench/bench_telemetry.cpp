// Cost of turning one full RREF datagram (every table row once) into telemetry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/telemetry.hpp"

namespace {

using namespace korvane;

std::vector<RrefRecord> full_datagram() {
    std::vector<RrefRecord> records;
    records.reserve(DATAREF_MAPPING.size());
    float value = 0.125F;
    for (const DatarefRow& row : DATAREF_MAPPING) {
        records.push_back({row.index, value});
        value += 37.3F;
    }
    return records;
}

// Family detection is exercised once up front (the flags then stay set, as in flight), so
// every iteration measures the steady state: decode, family rules, remembered targets,
// colours and the broadcast text.
void BM_TelemetryText(benchmark::State& bench) {
    State state("bench");
    const std::vector<RrefRecord> records = full_datagram();
    std::string text;
    {
        TelemetryMessage warm = decode_rref_records(records, state);
        (void)warm;
    }
    for (auto _ : bench) {
        TelemetryMessage message = decode_rref_records(records, state);
        apply_family_rules(message, state);
        apply_remembered_targets(message, state);
        set_layout_and_sim_type(message, state);
        set_mode_colours(message, state.XCRAFTS_DETECTED);
        dump_telemetry(message, text);
        benchmark::DoNotOptimize(text.data());
    }
    bench.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TelemetryText);

// The whole datagram as the reader handles it, including the copy kept in
// LAST_XPLANE_DATA and the returned broadcast text.
void BM_HandleRrefDatagram(benchmark::State& bench) {
    State state("bench");
    const std::vector<RrefRecord> records = full_datagram();
    double now = 0.0;
    TelemetryThrottle throttle([&] { return now; });
    for (auto _ : bench) {
        now += 1.0;
        auto text = handle_rref_datagram(records, state, throttle);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HandleRrefDatagram);

// Detection lines go nowhere while measuring.
struct QuietLog {
    QuietLog() : logger(debug, "/tmp/korvane-bench-logs") { install_logger(&logger); }
    ~QuietLog() { install_logger(nullptr); }
    std::atomic<bool> debug{false};
    QueueLogger logger;
} quiet_log;

}  // namespace

BENCHMARK_MAIN();
