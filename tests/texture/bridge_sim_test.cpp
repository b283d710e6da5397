/*
 * Runs the simulated bridge plug-in on a free local port and connects a real KVNReceiver to it,
 * checking which windows arrive and what their payloads hold. Each test sets the requested windows
 * in State before starting the receiver. It collects frames from the receiver's callback into a
 * mutex-guarded Collected, waits with wait_until, and checks the totals after stop.
 */
#include "bridge_sim.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "core/state.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/wait_until.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

using test::wait_until;

// The frame callback and the waiting test both take this mutex before touching the maps and the
// vector.
struct Collected {
    std::mutex mutex;
    std::map<int, int> pictures;    // decodable images per window
    std::map<int, int> heartbeats;  // empty payloads per window
    std::vector<std::uint64_t> send_times;
};

// The link against the simulated plug-in: exactly the subscribed windows arrive, as real WebP
// pictures (the engine page as heartbeats between its once-a-second pictures), or as timed
// synthetic payloads.
TEST(SimulatedBridge, StreamsTheSubscribedWindows) {
    sim_tool::SimBridgeConfig config;
    // Port 0 lets the simulator take a free port, and sim.port() then gives that port to the
    // receiver.
    config.port = 0;
    config.fps = 20;
    sim_tool::SimBridge sim(config);
    ASSERT_TRUE(sim.start());
    State state("test-id");
    state.clients.with([](ClientRegistry& c) { c.REQUESTED_WINDOWS = {1, 3}; });
    KVNReceiverOptions options;
    options.xplane_running = [] { return true; };
    KVNReceiver link(state, "127.0.0.1", sim.port(), options);
    Collected got;
    link.start([&](const TextureFrame& frame) {
        const auto payload = frame.payload();
        std::lock_guard lock(got.mutex);
        if (payload.empty()) {
            ++got.heartbeats[frame.window_id];
            return;
        }
        // The Mat wraps the payload bytes without copying them. The const_cast is needed because
        // cv::Mat takes a non-const pointer, while imdecode only reads the bytes.
        const cv::Mat encoded(1, static_cast<int>(payload.size()), CV_8U,
                              const_cast<std::uint8_t*>(payload.data()));
        if (!cv::imdecode(encoded, cv::IMREAD_COLOR).empty()) {
            ++got.pictures[frame.window_id];
        }
    });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(got.mutex);
        return got.pictures[1] >= 3 && got.heartbeats[3] >= 3;
    }));
    link.stop();
    // The window list holds all three windows, even though only 1 and 3 were requested.
    EXPECT_EQ(link.windows(), (WindowMap{{1, "PFD"}, {2, "MFD"}, {3, "EICAS"}}));
    std::lock_guard lock(got.mutex);
    EXPECT_FALSE(got.pictures.contains(2));
    EXPECT_FALSE(got.heartbeats.contains(2));
}

TEST(SimulatedBridge, SyntheticPayloadsCarryTheirSendTime) {
    sim_tool::SimBridgeConfig config;
    config.port = 0;
    config.fps = 60;
    config.window_count = 8;
    config.payload_size = 50'000;
    sim_tool::SimBridge sim(config);
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(sim.windows().size(), 8U);
    State state("test-id");
    state.clients.with([](ClientRegistry& c) { c.REQUESTED_WINDOWS = {8}; });
    KVNReceiverOptions options;
    options.xplane_running = [] { return true; };
    KVNReceiver link(state, "127.0.0.1", sim.port(), options);
    Collected got;
    link.start([&](const TextureFrame& frame) {
        const auto payload = frame.payload();
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(frame.window_id, 8);
        EXPECT_EQ(payload.size(), 50'000U);
        // Reads the send time that the simulator placed inside each synthetic payload.
        got.send_times.push_back(sim_tool::synthetic_send_time_ns(payload.data(), payload.size()));
    });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(got.mutex);
        return got.send_times.size() >= 5;
    }));
    // Taken before stop, so every collected send time must be at or below it.
    const std::uint64_t now = sim_tool::steady_now_ns();
    link.stop();
    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(std::is_sorted(got.send_times.begin(), got.send_times.end()));
    EXPECT_LE(got.send_times.back(), now);
}

}  // namespace
}  // namespace korvane
