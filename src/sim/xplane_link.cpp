#include "sim/xplane_link.hpp"

#include "core/async.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/dataref_mapping.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {

namespace {

using namespace std::chrono_literals;
constexpr double RESUBSCRIBE_AFTER_SECONDS = 5.0;
constexpr double PREREQ_STATUS_EVERY_SECONDS = 5.0;

}  // namespace

void subscribe_all_datarefs(State& state, const XPlaneDestinations& to) {
    for (const DatarefRow& row : DATAREF_MAPPING) {
        subscribe_to_dataref(state, row.index, row.frequency, row.path, to);
    }
}

asio::awaitable<void> xplane_manager(XPlaneLinkContext ctx) {
    State& state = *ctx.state;
    log_line("X-Plane Manager started");
    double last_prereq_status = 0.0;
    bool running = true;
    while (running && state.SERVER_RUNNING) {
        std::chrono::steady_clock::duration pause = 5s;
        try {
            const double now = loop_time();
            if (ctx.prereq_status && state.client_count() > 0 &&
                now - last_prereq_status > PREREQ_STATUS_EVERY_SECONDS) {
                last_prereq_status = now;
                if (auto status = ctx.prereq_status()) {
                    const nlohmann::ordered_json message{{"type", "prereq_status"},
                                                         {"data", std::move(*status)}};
                    co_await ctx.broadcast(message.dump());
                }
            }
            if (ctx.xplane_running()) {
                if (loop_time() - state.LAST_RREF_PACKET_TIME > RESUBSCRIBE_AFTER_SECONDS) {
                    subscribe_all_datarefs(state, ctx.destinations);
                    state.SUBSCRIPTIONS_ACTIVE = true;
                } else {
                    pause = 100ms;
                }
            } else if (ctx.msfs_active()) {
                pause = 100ms;
            } else {
                state.SUBSCRIPTIONS_ACTIVE = false;
            }
        } catch (const std::exception& e) {
            log_line("[XPlane] Manager error: {}", e.what());
            pause = 1s;
        }
        running = co_await ctx.sleep(pause);
    }
}

}  // namespace korvane
