/*
 * Runs the two coroutines of the X-Plane link: a manager loop that renews dataref subscriptions
 * and broadcasts the installer status, and a reader loop that receives each datagram on the shared
 * server socket and turns it into a client broadcast. Both read the state record; the reader
 * stamps LAST_XPLANE_PACKET_TIME for every datagram, while the manager resubscribes whenever
 * LAST_RREF_PACKET_TIME is more than 5 s old. Each loop runs until SERVER_RUNNING clears or
 * ctx.sleep answers false. An exception in one pass is logged and the loop goes on.
 */
#include "sim/xplane_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "core/udp_socket.hpp"
#include "sim/dataref_mapping.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {

namespace {

using namespace std::chrono_literals;
// Strict comparison against the last RREF time, e.g. last reply at 10.0 and now 15.1 gives 5.1 >
// 5.0, so every row is subscribed again.
constexpr double RESUBSCRIBE_AFTER_SECONDS = 5.0;
// Because last_prereq_status starts at 0.0, the first status goes out on the first pass with
// clients once loop_time exceeds 5.0.
constexpr double PREREQ_STATUS_EVERY_SECONDS = 5.0;

}  // namespace

// Send results are ignored: a lost subscription leaves LAST_RREF_PACKET_TIME stale, and the
// manager then repeats this whole pass.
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
        // Wait after each pass: 5 s after a resubscription or with no simulator up, 100 ms while
        // RREF replies keep arriving or MSFS is active.
        std::chrono::steady_clock::duration pause = 5s;
        try {
            const double now = loop_time();
            // An unset prereq_status is an empty std::function and skips this block; the timestamp
            // moves before the call, so a status call that yields nothing still waits a full
            // interval.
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
                // Neither simulator is up, so the flag is cleared; resubscribing later still
                // depends only on the RREF time being more than 5 s old.
                state.SUBSCRIPTIONS_ACTIVE = false;
            }
        } catch (const std::exception& e) {
            log_line("[XPlane] Manager error: {}", e.what());
            // After an error the pass is retried in 1 s rather than 5 s.
            pause = 1s;
        }
        // Answers false once the server is stopping, which ends the loop even before
        // SERVER_RUNNING is cleared.
        running = co_await ctx.sleep(pause);
    }
}

namespace {

// True when the first byte that is not ASCII whitespace is '{'; an empty or all-whitespace
// datagram gives false, so it is not passed on as plug-in info.
bool starts_with_brace(std::span<const std::byte> datagram) {
    for (const std::byte b : datagram) {
        const auto c = static_cast<unsigned char>(b);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            continue;
        }
        return c == '{';
    }
    return false;
}

}  // namespace

asio::awaitable<void> xplane_udp_reader(XPlaneLinkContext ctx) {
    using namespace asio::experimental::awaitable_operators;
    State& state = *ctx.state;
    log_line("X-Plane UDP Reader Task started");
    // The throttle uses loop_time as its clock and is shared by every RREF datagram this task
    // handles.
    TelemetryThrottle throttle([] { return loop_time(); });
    // 65535 bytes holds any UDP payload, so no datagram is cut short.
    std::vector<std::byte> buffer(65535);
    bool running = true;
    while (running && state.SERVER_RUNNING) {
        // The socket is fetched again on every pass so a replaced socket is picked up; the copy
        // keeps it alive through this receive.
        const std::shared_ptr<UdpSocket> socket = state.sock.copy();
        if (!socket) {
            running = co_await ctx.sleep(1s);
            continue;
        }
        // The timer races the receive through the || operator, which cancels the loser, so the
        // loop rechecks the socket and the stop flag at least once a second.
        asio::steady_timer timeout(socket->socket().get_executor(), 1s);
        asio::ip::udp::endpoint from;
        auto result =
            co_await (socket->socket().async_receive_from(asio::buffer(buffer), from,
                                                          asio::as_tuple(asio::use_awaitable)) ||
                      timeout.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 1) {
            continue;  // nothing for a second: look at the socket and the stop flag again
        }
        const auto [ec, size] = std::get<0>(result);
        // A receive error waits 100 ms before retrying, so a failing socket does not spin the
        // loop.
        if (ec) {
            running = co_await ctx.sleep(100ms);
            continue;
        }
        // Stamped before decoding, so even a datagram that fails to decode counts as traffic.
        state.LAST_XPLANE_PACKET_TIME = loop_time();
        const std::span<const std::byte> datagram(buffer.data(), size);
        std::optional<std::string> outgoing;
        try {
            // Dispatch by the first four bytes; a datagram matching none of the three kinds is
            // dropped without a log line.
            if (has_xplane_tag(datagram, "RREF")) {
                if (const auto records = decode_rref_reply(datagram)) {
                    outgoing = handle_rref_datagram(*records, state, throttle);
                }
            } else if (has_xplane_tag(datagram, "DATA")) {
                if (const auto rows = decode_data_rows(datagram)) {
                    if (auto message = flight_director_message(*rows, state)) {
                        outgoing = message->dump();
                    }
                }
            } else if (starts_with_brace(datagram)) {
                const std::string_view text(reinterpret_cast<const char*>(datagram.data()),
                                            datagram.size());
                if (auto outcome = handle_plugin_info(text, state, ctx.plugin_info)) {
                    outgoing = std::move(outcome->broadcast);
                }
            }
        } catch (const std::exception& e) {
            // A decoding or handler exception drops only this datagram; the loop keeps reading.
            log_line("[XPlane] Could not handle a datagram: {}", e.what());
        }
        // An empty result is not broadcast.
        if (outgoing && !outgoing->empty()) {
            co_await ctx.broadcast(std::move(*outgoing));
        }
    }
}

}  // namespace korvane
