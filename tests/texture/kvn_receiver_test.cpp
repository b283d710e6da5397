#include "texture/kvn_receiver.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "support/temp_dir.hpp"
#include "texture/fake_bridge.hpp"
#include "texture/wait_until.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeBridge;

using test::wait_until;

// The last two numbers of each window are added to the first two to give the rectangle the
// receiver caches: MFD's 320,20 plus 300,200 gives 320,20,620,220.
bridge::BridgeHeader panel_header() {
    bridge::BridgeHeader h;
    h.aircraft = "SimJet";
    h.path = "/x/Aircraft/SimJet/SimJet.acf";
    h.texture_name = "panel";
    h.status = "ready";
    h.width = 1024;
    h.height = 768;
    h.windows = {{1, "PFD", 10, 20, 300, 200}, {2, "MFD", 320, 20, 300, 200}};
    return h;
}

// One frame as the handler saw it, copied out so nothing from the frame is kept; first_byte is the
// first byte of message(), or -1 when the message is empty.
struct Received {
    int id;
    std::string payload;
    int first_byte;
};

class KVNReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Debug mode is on before the receiver exists, because one test looks for the "[DEBUG KVN]
        // Faulty Header Text:" line.
        state.DEBUG_MODE = true;
        install_logger(&logger);
        KVNReceiverOptions options;
        // Reporting X-Plane as always running lets the receiver connect at once instead of
        // polling.
        options.xplane_running = [] { return true; };
        options.reconnect_pause = 20ms;
        options.xplane_poll = 20ms;
        receiver = std::make_unique<KVNReceiver>(state, "127.0.0.1", bridge.port(), options);
        // The callback runs on the receiver's thread, so it appends under the same mutex that
        // notification_count() takes.
        receiver->set_on_windows_detected(
            [this](const WindowMap& windows, const std::string& aircraft, const std::string& st) {
                std::lock_guard lock(mutex);
                notifications.push_back({windows, aircraft, st});
            });
    }
    void TearDown() override {
        // The receiver is destroyed first, so none of its threads is left to log once
        // install_logger(nullptr) removes the logger.
        receiver.reset();
        install_logger(nullptr);
    }

    void request(std::set<int> windows) {
        // Replaces the requested set in the shared client registry through its with() accessor;
        // the receiver builds its subscription mask from this set.
        state.clients.with([&](ClientRegistry& c) { c.REQUESTED_WINDOWS = std::move(windows); });
    }

    // Starts the receiver and completes its connection: header out, "D" and the mask in.
    void connect(const bridge::BridgeHeader& header = panel_header()) {
        // The handler copies the payload into a string because the test reads it after the frame
        // has gone.
        receiver->start([this](const TextureFrame& frame) {
            std::lock_guard lock(mutex);
            frames.push_back({frame.window_id,
                              std::string(frame.payload().begin(), frame.payload().end()),
                              frame.message().empty() ? -1 : frame.message()[0]});
        });
        ASSERT_TRUE(bridge.accept());
        ASSERT_TRUE(bridge.send_header(header));
        ASSERT_EQ(bridge.read_line(), "D");
        ASSERT_TRUE(bridge.read_line().has_value());  // the subscription line
    }

    // Returns a copy under the lock, so callers can index it while the receiver thread keeps
    // appending.
    std::vector<Received> frames_copy() {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::size_t frame_count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::size_t notification_count() {
        std::lock_guard lock(mutex);
        return notifications.size();
    }
    bool log_has(const std::string& text) {
        // Drained lines are kept in lines, so a text drained by an earlier call can still be found
        // by a later one.
        for (auto& line : logger.drain()) {
            lines.push_back(std::move(line));
        }
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    struct Notification {
        WindowMap windows;
        std::string aircraft;
        std::string status;
    };

    // Members are built in declaration order: dir and state come before logger, which takes the
    // logs folder under dir and state.DEBUG_MODE.
    test::TempDir dir;
    State state{"test-id"};
    QueueLogger logger{state.DEBUG_MODE, dir / "logs"};
    FakeBridge bridge;
    std::unique_ptr<KVNReceiver> receiver;
    std::mutex mutex;
    std::vector<Received> frames;
    std::vector<Notification> notifications;
    std::vector<std::string> lines;
};

TEST_F(KVNReceiverTest, ConnectionHeaderSetsTheLinkStateAndSubscriptionsFollowTheReset) {
    // Windows 1 and 2 set bits 1 and 2 of the mask, 2 + 4 = 6, which gives the "S6" read below.
    request({1, 2, 70});
    receiver->start();
    ASSERT_TRUE(bridge.accept());
    ASSERT_TRUE(bridge.send_header(panel_header()));
    EXPECT_EQ(bridge.read_line(), "D");
    EXPECT_EQ(bridge.read_line(), "S6");  // window 70 is outside the mask
    // The windows callback fires once the header is applied, so after the first notification the
    // getters below are already set.
    ASSERT_TRUE(wait_until([&] { return notification_count() == 1; }));

    EXPECT_TRUE(receiver->connected());
    EXPECT_EQ(receiver->aircraft_name(), "SimJet");
    EXPECT_EQ(receiver->texture_name(), "panel");
    EXPECT_EQ(receiver->scan_status(), "ready");
    EXPECT_EQ(receiver->texture_size(), std::make_pair(1024, 768));
    EXPECT_EQ(receiver->windows(), (WindowMap{{1, "PFD"}, {2, "MFD"}}));
    // Window 2's cached rectangle: 320 + 300 = 620 and 20 + 200 = 220.
    EXPECT_EQ(receiver->texture_lbrt_cache().at(2), (WindowRect{320, 20, 620, 220}));
    EXPECT_EQ(state.CURRENT_AIRCRAFT_PATH.copy(), "/x/Aircraft/SimJet/SimJet.acf");
    std::lock_guard lock(mutex);
    EXPECT_EQ(notifications[0].aircraft, "SimJet");
    EXPECT_EQ(notifications[0].windows.size(), 2U);
}

TEST_F(KVNReceiverTest, HeaderDefaultsAndLaterEntriesOfTheSameIdWin) {
    receiver->start();
    ASSERT_TRUE(bridge.accept());
    // A header with no aircraft, status or names, with id 5 given twice; it is sent raw because
    // send_header would fill in every field.
    ASSERT_TRUE(bridge.send(R"({"windows":[{"id":4},{"id":5,"name":"A"},{"id":5,"name":"B"}]})"
                            "\n"));
    ASSERT_TRUE(wait_until([&] { return notification_count() == 1; }));
    EXPECT_EQ(receiver->aircraft_name(), "Unknown");
    EXPECT_EQ(receiver->scan_status(), "ready");
    // A missing name becomes "Win" followed by the id, and of the two entries for id 5 the later
    // name "B" is kept.
    EXPECT_EQ(receiver->windows(), (WindowMap{{4, "Win4"}, {5, "B"}}));
    EXPECT_EQ(state.CURRENT_AIRCRAFT_PATH.copy(), std::filesystem::path());  // no "path"
}

TEST_F(KVNReceiverTest, ImagePacketsReachTheHandlerAndTheCaches) {
    request({1});
    connect();
    // Window 1 is made active, so last_image_data follows window 1's packets and not window 2's.
    receiver->set_window(1);
    ASSERT_TRUE(bridge.send(FakeBridge::packet(1, "image-one") + FakeBridge::packet(2, "two") +
                            FakeBridge::packet(1, "") + FakeBridge::packet(255, "background") +
                            FakeBridge::packet(300, "gallery") + FakeBridge::packet(2, "end")));
    // Six packets go out but only five frames are expected, because window 255 is not forwarded.
    ASSERT_TRUE(wait_until([&] { return frame_count() == 5; }));
    const auto got = frames_copy();
    // Window 255 is cached but never forwarded; 300 keeps its full id, its byte is the low one.
    const std::vector<std::tuple<int, std::string, int>> expected = {{1, "image-one", 1},
                                                                     {2, "two", 2},
                                                                     {1, "", 1},
                                                                     {300, "gallery", 300 & 0xFF},
                                                                     {2, "end", 2}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].id, std::get<0>(expected[i])) << i;
        EXPECT_EQ(got[i].payload, std::get<1>(expected[i])) << i;
        EXPECT_EQ(got[i].first_byte, std::get<2>(expected[i])) << i;
    }
    const auto images = receiver->window_images();
    const auto text = [](const TextureFrame& f) {
        return std::string(f.payload().begin(), f.payload().end());
    };
    // The heartbeat changed nothing.
    EXPECT_EQ(text(images.at(1)), "image-one");
    EXPECT_EQ(text(images.at(255)), "background");
    ASSERT_TRUE(receiver->last_image_data().has_value());
    EXPECT_EQ(text(*receiver->last_image_data()), "image-one");
    const auto fps = receiver->window_fps();
    // A rate is kept for every packet id, including 255, which never reaches the handler.
    EXPECT_TRUE(fps.contains(1) && fps.contains(2) && fps.contains(255) && fps.contains(300));
    // Size 7 is the length of the payload "gallery".
    EXPECT_TRUE(log_has("[KVNReceiver] Passing Image ID 300 to callback (Size: 7)"));
}

TEST_F(KVNReceiverTest, ReplyLinesAndHeaderUpdatesKeepTheStreamInStep) {
    std::mutex m;
    std::vector<nlohmann::json> airports;
    std::vector<long long> galleries;
    receiver->set_on_airport_data([&](const nlohmann::json& j) {
        std::lock_guard lock(m);
        airports.push_back(j);
    });
    receiver->set_on_gallery_start([&](long long n) {
        std::lock_guard lock(m);
        galleries.push_back(n);
    });
    connect();
    // A header update whose line carries the start of the next packet: the bytes after the
    // JSON value are put back and the packet arrives whole. The payload holds a line feed, so
    // the line read ends inside it.
    bridge::BridgeHeader update = panel_header();
    update.windows = {{7, "ND", 0, 0, 10, 10}};
    update.status = "scanning";
    // In order: a valid texture id, an unparsable one, a gallery start with 5, one with no value,
    // valid airport JSON, invalid airport JSON, the header update with a packet straight after it,
    // an empty texture id and a last packet.
    ASSERT_TRUE(bridge.send("T:123\nT:abc\nGS:5\nGS\nA:{\"icao\":\"EDDM\",\"n\":1}\nA:nope\n" +
                            bridge::header_to_json(update).dump() +
                            FakeBridge::packet(7, "line\nfeed") + "T:\n" +
                            FakeBridge::packet(7, "after")));
    ASSERT_TRUE(wait_until([&] { return frame_count() == 2; }));
    const auto got = frames_copy();
    EXPECT_EQ(got[0].payload, "line\nfeed");
    EXPECT_EQ(got[1].payload, "after");
    // 123 survives the later "T:abc" and empty "T:" lines, which only log.
    EXPECT_EQ(receiver->detected_texture_id(), 123);
    EXPECT_EQ(receiver->windows(), (WindowMap{{7, "ND"}}));
    EXPECT_EQ(receiver->scan_status(), "scanning");
    EXPECT_TRUE(receiver->connected());
    EXPECT_TRUE(log_has("[KVNReceiver] Error parsing texture ID:"));
    EXPECT_TRUE(log_has("[KVNReceiver] Error parsing Airport Data:"));
    EXPECT_TRUE(log_has("[KVNReceiver] Received Airport Data for EDDM"));
    EXPECT_TRUE(log_has("[KVNReceiver] Robust Parse: Recovered"));
    std::lock_guard lock(m);
    // The bare "GS" line produced no callback, so only the 5 was passed on.
    EXPECT_EQ(galleries, std::vector<long long>{5});
    ASSERT_EQ(airports.size(), 1U);
    EXPECT_EQ(airports[0], (nlohmann::json{{"icao", "EDDM"}, {"n", 1}}));
}

TEST_F(KVNReceiverTest, ABadHeaderKeepsThePreviousStateAndTheConnection) {
    connect();
    // The first line is valid JSON but its aircraft is a number, and the second is not JSON at
    // all; the packet after them shows the connection survived both.
    ASSERT_TRUE(bridge.send("{\"aircraft\": 5}\n{not json at all\n" + FakeBridge::packet(1, "x")));
    ASSERT_TRUE(wait_until([&] { return frame_count() == 1; }));
    // After both failed updates, the aircraft name and windows are still those of the connection
    // header.
    EXPECT_EQ(receiver->aircraft_name(), "SimJet");
    EXPECT_EQ(receiver->windows().size(), 2U);
    EXPECT_TRUE(log_has("[KVNReceiver] Header parse error:"));
    EXPECT_TRUE(log_has("[DEBUG KVN] Faulty Header Text:"));
}

TEST_F(KVNReceiverTest, AConnectionHeaderThatIsNotJsonStillStreams) {
    receiver->start([this](const TextureFrame& f) {
        std::lock_guard lock(mutex);
        frames.push_back({f.window_id, {}, 0});
    });
    ASSERT_TRUE(bridge.accept());
    // A first line that is not JSON, with a non-UTF-8 byte in it; the receiver still answers with
    // the reset and goes on streaming.
    ASSERT_TRUE(bridge.send("hello \xff plug-in\n"));
    EXPECT_EQ(bridge.read_line(), "D");
    ASSERT_TRUE(bridge.send(FakeBridge::packet(3, "x")));
    ASSERT_TRUE(wait_until([&] { return frame_count() == 1; }));
    // No header was parsed, so no windows are known, yet the frame for window 3 still reaches the
    // handler.
    EXPECT_TRUE(receiver->windows().empty());
    EXPECT_TRUE(log_has("[KVNReceiver] Header parse error:"));
}

// Each of these ends the connection; the link state is cleared, the empty window list is
// announced once and the receiver connects again after its pause.
TEST_F(KVNReceiverTest, BrokenStreamsDropTheConnectionAndReconnect) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string log;
    };
    std::string bad_marker = FakeBridge::packet(1, "abc");
    // The first byte of a valid packet is replaced by 34, where the log shows 33 is expected.
    bad_marker[0] = 0x22;
    // A packet header alone, announcing a 50,000,001-byte payload that is never sent.
    const auto big = bridge::encode_packet_header(1, 50'000'001);
    const std::vector<Case> cases = {
        {"marker", bad_marker, "Invalid packet header byte: 34 (Expected 33)"},
        {"size", std::string(reinterpret_cast<const char*>(big.data()), big.size()),
         "Implausible image size 50000001"},
        {"cut payload", FakeBridge::packet(1, "abcdef").substr(0, 19),
         "Stream closed during Image data read"},
        {"cut header", FakeBridge::packet(1, "abcdef").substr(0, 9),
         "Stream closed during packet header read"},
        {"cut line", "T:12", "Stream closed during initial read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh receiver for each case, so each one sees exactly two notifications: one from
        // connect's header and one when the connection is lost.
        receiver = std::make_unique<KVNReceiver>(state, "127.0.0.1", bridge.port(), [] {
            KVNReceiverOptions o;
            o.xplane_running = [] { return true; };
            o.reconnect_pause = 20ms;
            return o;
        }());
        {
            std::lock_guard lock(mutex);
            notifications.clear();
        }
        receiver->set_on_windows_detected(
            [this](const WindowMap& w, const std::string& a, const std::string& s) {
                std::lock_guard lock(mutex);
                notifications.push_back({w, a, s});
            });
        connect();
        receiver->set_window(1);
        ASSERT_TRUE(bridge.send(FakeBridge::packet(1, "kept")));
        ASSERT_TRUE(wait_until([&] { return receiver->window_images().size() == 1; }));
        ASSERT_TRUE(bridge.send(c.bytes));
        // A cut stream leaves the receiver waiting for more bytes, so the bridge must drop the
        // socket; in the other cases the receiver closes it, which wait_closed sees.
        if (c.name.starts_with("cut")) {
            bridge.drop();
        } else {
            EXPECT_TRUE(bridge.wait_closed());
        }
        // This accept succeeds only because the receiver reconnects after its 20 ms
        // reconnect_pause.
        ASSERT_TRUE(bridge.accept());  // the next attempt
        EXPECT_TRUE(log_has(c.log));
        EXPECT_TRUE(log_has("[KVNReceiver] Connection lost - state cleared"));
        std::lock_guard lock(mutex);
        ASSERT_EQ(notifications.size(), 2U);
        EXPECT_TRUE(notifications[1].windows.empty());
        EXPECT_EQ(notifications[1].aircraft, "");
        EXPECT_EQ(notifications[1].status, "standby");
        EXPECT_TRUE(receiver->windows().empty());
        EXPECT_TRUE(receiver->window_images().empty());
        EXPECT_FALSE(receiver->last_image_data().has_value());
        EXPECT_EQ(receiver->scan_status(), "standby");
        // Both log buffers are emptied, so the next case cannot match lines left from this one.
        lines.clear();
        logger.drain();
    }
}

TEST_F(KVNReceiverTest, CommandsGoOutAsWholeLines) {
    // Not connected: send_command returns false.
    EXPECT_FALSE(receiver->send_command("T"));  // not connected: nothing is queued
    connect();
    const std::vector<std::pair<nlohmann::json, std::string>> qualities = {
        {0, "Q1"}, {250, "Q100"}, {55, "Q55"}, {"70", "Q70"}, {42.9, "Q42"}, {-3, "Q1"}};
    for (const auto& [value, line] : qualities) {
        EXPECT_TRUE(receiver->set_quality(value));
        EXPECT_EQ(bridge.read_line(), line) << value;
    }
    for (const nlohmann::json& bad : {nlohmann::json("high"), nlohmann::json(nullptr)}) {
        // Values that are not numbers are refused with false.
        EXPECT_FALSE(receiver->set_quality(bad)) << bad;
    }
    EXPECT_TRUE(receiver->request_texture_id());
    EXPECT_EQ(bridge.read_line(), "T");
    EXPECT_TRUE(receiver->rename_window(2, "Nav Display"));
    EXPECT_EQ(bridge.read_line(), "R2 Nav Display");
    // Renaming also updates the receiver's own window map.
    EXPECT_EQ(receiver->windows().at(2), "Nav Display");
    // A command that already ends in a line feed arrives as the line "AEDDM".
    EXPECT_TRUE(receiver->send_command("AEDDM\n"));
    EXPECT_EQ(bridge.read_line(), "AEDDM");
}

TEST_F(KVNReceiverTest, SubscriptionMaskAndManualOverride) {
    connect();
    struct Case {
        std::string texture_name;
        std::string status;
        int active;
        std::set<int> requested;
        std::string expected;  // the next line; "" for none
    };
    // Normal mode sends a mask of the requested ids from 0 to 63, dropping -1, 64 and 70, so 0 and
    // 63 give bits 0 and 63. In any case of "no2dpanel", only a ready status with a nonzero active
    // window that is also requested sends "O" plus that id.
    const std::vector<Case> cases = {
        {"panel", "ready", 0, {}, "S0"},
        {"panel", "ready", 0, {1, 2}, "S6"},
        {"panel", "ready", 0, {0, 63}, "S8000000000000001"},
        {"panel", "ready", 0, {1, 2, 70, 64, -1}, "S6"},
        {"NO2DPANEL", "ready", 7, {7}, "O7"},
        {"no2Dpanel", "ready", 7, {8}, ""},
        {"no2dpanel", "ready", 0, {7}, ""},
        {"no2Dpanel", "scanning", 7, {7}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texture_name + "/" + std::to_string(c.active));
        bridge::BridgeHeader h = panel_header();
        h.texture_name = c.texture_name;
        h.status = c.status;
        ASSERT_TRUE(bridge.send_header(h));
        // Waiting for the texture name means the header is applied before the mask is computed
        // from it.
        ASSERT_TRUE(wait_until([&] { return receiver->texture_name() == c.texture_name; }));
        receiver->set_window(c.active);
        request(c.requested);
        receiver->sync_subscriptions();
        // MARK goes out after the sync, so the line before it is whatever the sync sent, and MARK
        // coming first means the sync sent nothing.
        ASSERT_TRUE(receiver->send_command("MARK"));
        const auto line = bridge.read_line();
        if (c.expected.empty()) {
            EXPECT_EQ(line, "MARK");
        } else {
            EXPECT_EQ(line, c.expected);
            EXPECT_EQ(bridge.read_line(), "MARK");
        }
    }
}

TEST_F(KVNReceiverTest, StopKeepsTheStateAndAStartLaterConnectsAgain) {
    connect();
    receiver->stop();
    EXPECT_FALSE(receiver->running());
    EXPECT_TRUE(bridge.wait_closed());
    // After stop, send_command returns false.
    EXPECT_FALSE(receiver->send_command("T"));  // the socket is gone
    EXPECT_EQ(receiver->windows().size(), 2U);  // stop clears nothing
    receiver->sync_subscriptions();             // not running: nothing, no crash

    // Only reset clears the parsed header state and the active window.
    receiver->reset();
    EXPECT_TRUE(receiver->windows().empty());
    EXPECT_EQ(receiver->aircraft_name(), "");
    EXPECT_EQ(receiver->active_window_id(), 0);

    // Stop and start in quick succession: one reader connects, the stopped ones end.
    receiver->start();
    receiver->stop();
    receiver->start();
    ASSERT_TRUE(bridge.accept());
    ASSERT_TRUE(bridge.send_header(panel_header()));
    EXPECT_EQ(bridge.read_line(), "D");
    ASSERT_TRUE(wait_until([&] { return receiver->windows().size() == 2; }));
}

TEST_F(KVNReceiverTest, WaitsForXPlaneBeforeConnecting) {
    std::atomic<bool> xplane{false};
    std::atomic<int> checks{0};
    KVNReceiverOptions options;
    // Counts every check, so the test can tell the receiver is polling.
    options.xplane_running = [&] {
        ++checks;
        return xplane.load();
    };
    options.xplane_poll = 1ms;
    receiver = std::make_unique<KVNReceiver>(state, "127.0.0.1", bridge.port(), options);
    receiver->start();
    // Three checks or more show the receiver is waiting in its poll loop without having connected.
    ASSERT_TRUE(wait_until([&] { return checks >= 3; }));
    EXPECT_FALSE(bridge.accept(0ms));  // a connection would already wait in the backlog
    // Once the check returns true, the next poll lets the receiver connect, which the accept below
    // sees.
    xplane = true;
    EXPECT_TRUE(bridge.accept());
}

}  // namespace
}  // namespace korvane
