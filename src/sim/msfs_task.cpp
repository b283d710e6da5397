/*
 * Runs the MSFS side as one coroutine. It first publishes a single MsfsHelper in the shared state.
 * Each pass then does one of three things: connects when needed, reads and broadcasts telemetry,
 * or disconnects once MSFS stops running. Between passes it waits through the context's sleep, and
 * the loop ends when that sleep returns false or SERVER_RUNNING clears.
 */
#include <exception>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/msfs_link.hpp"

namespace korvane {

boost::asio::awaitable<void> msfs_broadcaster(MsfsTaskContext ctx) {
    State& state = *ctx.state;
    const auto helper = std::make_shared<MsfsHelper>(ctx.library);
    state.MSFS_HELPER.set(helper);
    const bool library_available = ctx.library && ctx.library->available();
    if (!library_available) {
        log_line("SimConnect library not found. MSFS support disabled.");
    }
    while (state.SERVER_RUNNING) {
        std::chrono::milliseconds wait = ctx.idle_interval;
        try {
            if (library_available && ctx.msfs_running()) {
                // A failed connect waits the longer retry interval, while a link that is already
                // connected skips connect and reads directly.
                if (!helper->connected() && !helper->connect()) {
                    wait = ctx.retry_interval;
                } else {
                    const nlohmann::ordered_json data = helper->get_data();
                    if (!data.empty()) {
                        std::string text =
                            data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                        co_await ctx.broadcast(std::move(text));
                    }
                    // The read interval applies even when the read returned an empty object.
                    wait = ctx.read_interval;
                }
            } else if (helper->connected()) {
                helper->disconnect();
            }
        } catch (const std::exception& e) {
            // Not expected (the link answers instead of throwing); keep the task alive.
            log_line("[MSFS] Task error: {}", e.what());
        }
        const bool go_on = co_await ctx.sleep(wait);
        if (!go_on) {
            break;
        }
    }
    // Runs on both exits, whether the loop condition failed or the sleep reported a stop.
    helper->disconnect();
}

}  // namespace korvane
