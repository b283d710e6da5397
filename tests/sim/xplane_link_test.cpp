/*
 * Tests the X-Plane link manager coroutine by running it on a private io_context against a
 * loopback socket that stands in for X-Plane. The sleep hook is injected, so each pause is one
 * step the test counts and can end. The fixture records every requested pause and decodes the RREF
 * subscriptions that arrive, so a test checks both what was sent and how long the manager meant to
 * wait. LAST_RREF_PACKET_TIME in State and the xplane_running flag choose which branch the manager
 * takes.
 */
#include "sim/xplane_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/state.hpp"
#include "core/udp_socket.hpp"
#include "sim/dataref_mapping.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the manager against a stand-in X-Plane socket; each sleep is one step the test controls.
class Manager : public ::testing::Test {
  protected:
    asio::io_context io;
    State state{"id"};
    // Bound to port 0, so the system picks a free port, and run_steps points the manager's X-Plane
    // destination at it.
    asio::ip::udp::socket xplane{io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // What ctx.xplane_running reports; tests change it between runs.
    bool xplane_running = true;
    // Counted down by the sleep hook; its false answer lets the manager coroutine return, so
    // io.run() finishes.
    int steps_left = 0;
    std::vector<std::chrono::steady_clock::duration> pauses;

    void SetUp() override {
        // The manager sends through the socket held in state.sock.
        state.sock.set(std::make_shared<UdpSocket>(
            io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    }

    // run_steps(2) records two pauses: the first sleep counts 2 to 1 and answers true, the second
    // counts 1 to 0 and answers false.
    void run_steps(int steps) {
        steps_left = steps;
        XPlaneLinkContext ctx;
        ctx.state = &state;
        ctx.destinations.xplane = {"127.0.0.1", xplane.local_endpoint().port()};
        ctx.xplane_running = [this] { return xplane_running; };
        ctx.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
            pauses.push_back(d);
            co_return --steps_left > 0;
        };
        asio::co_spawn(io, xplane_manager(ctx), asio::detached);
        io.run();
        // Without restart, a later run_steps in the same test would find the io_context stopped
        // and run nothing.
        io.restart();
    }

    std::vector<RrefSubscription> received() {
        std::vector<RrefSubscription> out;
        // Non-blocking, so receive fails once the queue is empty instead of hanging, and the loop
        // ends on that first error.
        xplane.non_blocking(true);
        std::array<std::byte, 2048> buf{};
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = xplane.receive(asio::buffer(buf), 0, ec);
            if (ec) {
                break;
            }
            if (auto sub = decode_rref_subscription(std::span(buf.data(), n))) {
                out.push_back(*sub);
            }
        }
        return out;
    }
};

// With no reply time recorded, one step sends every mapping row in order (HIGH_FREQ_IDS at 60, the
// rest at 30) and then asks for a 5 s pause.
TEST_F(Manager, SubscribesEveryRowInOrderWhenXPlaneIsSilent) {
    run_steps(1);
    const auto subs = received();
    ASSERT_EQ(subs.size(), DATAREF_MAPPING.size());
    for (std::size_t i = 0; i < subs.size(); ++i) {
        EXPECT_EQ(subs[i].index, DATAREF_MAPPING[i].index);
        EXPECT_EQ(subs[i].path, DATAREF_MAPPING[i].path);
        const bool fast = std::find(HIGH_FREQ_IDS.begin(), HIGH_FREQ_IDS.end(), subs[i].index) !=
                          HIGH_FREQ_IDS.end();
        EXPECT_EQ(subs[i].frequency, fast ? 60 : 30);
    }
    EXPECT_TRUE(state.SUBSCRIPTIONS_ACTIVE);
    EXPECT_EQ(pauses, (std::vector<std::chrono::steady_clock::duration>{5s}));
}

TEST_F(Manager, WaitsWhileRepliesFlowAndStandsDownWithoutASimulator) {
    // A recent reply means nothing is resent, and the manager polls every 100 ms.
    state.LAST_RREF_PACKET_TIME = loop_time();  // X-Plane answered just now
    run_steps(2);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(pauses, (std::vector<std::chrono::steady_clock::duration>{100ms, 100ms}));

    // Six seconds of silence makes the manager send the full subscription set again.
    state.LAST_RREF_PACKET_TIME = loop_time() - 6.0;  // silent: restarted, say
    pauses.clear();
    run_steps(1);
    EXPECT_EQ(received().size(), DATAREF_MAPPING.size());

    // With no simulator, subscriptions are marked inactive, nothing is sent, and the pause is 5 s.
    xplane_running = false;
    pauses.clear();
    run_steps(1);
    EXPECT_FALSE(state.SUBSCRIPTIONS_ACTIVE);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(pauses, (std::vector<std::chrono::steady_clock::duration>{5s}));
}

}  // namespace
}  // namespace korvane
