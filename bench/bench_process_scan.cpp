// How much a simulator check costs: it runs up to ten times a second while X-Plane runs.
#include <benchmark/benchmark.h>

#include "platform/process_info.hpp"
#include "sim/xplane_utils.hpp"

namespace {

void BM_IsXPlaneRunning(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane::is_xplane_running());
    }
    state.counters["processes"] =
        static_cast<double>(korvane::platform::list_processes(false).size());
}
BENCHMARK(BM_IsXPlaneRunning)->Unit(benchmark::kMicrosecond);

void BM_ListProcessesWithPaths(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane::platform::list_processes(true));
    }
}
BENCHMARK(BM_ListProcessesWithPaths)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
