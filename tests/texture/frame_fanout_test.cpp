/*
 * Unit tests for the frame fan-out and its per-window rate limiter, run without a server or event
 * loop. A Recorder stands in for the loop: the FanoutSink it hands out records broadcast texts and
 * WebSocket sends, while UDP datagrams leave through a real loopback socket stored in State.
 * Limiter tests turn arrival times in milliseconds into time points with at_ms and compare which
 * frames WindowRateLimiter admits. Fan-out tests put ClientSession keys into the ClientRegistry,
 * build a FrameFanout from the state, the sink and the options, call frame_callback or one of the
 * handlers, then inspect the Recorder, the throttle map and the log captured by QueueLogger.
 */
#include "texture/frame_fanout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>

#include "core/logger.hpp"
#include "core/udp_socket.hpp"
#include "server/client_session.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

TextureFrame make_frame(int window, std::vector<std::uint8_t> payload) {
    // Ids above 255 keep only their low byte, so 256 gives 0 and 300 gives 44, while window_id
    // keeps the full number.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(payload.size() + 1);
    (*bytes)[0] = static_cast<std::uint8_t>(window & 0xFF);
    std::copy(payload.begin(), payload.end(), bytes->begin() + 1);
    return TextureFrame{std::move(bytes), window};
}

Clock::time_point at_ms(double ms) {
    // Adding an hour puts every arrival well after a default-constructed time point; the double
    // duration keeps fractional milliseconds such as 12.6.
    return Clock::time_point{} +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::milli>(ms)) +
           1h;
}

// Which of the frames (window, arrival in ms) pass the limiter.
std::vector<bool> run_limiter(const std::vector<std::pair<int, double>>& arrivals) {
    // A fresh limiter per call, so cases share no state.
    WindowRateLimiter limiter;
    std::vector<bool> passed;
    for (const auto& [window, ms] : arrivals) {
        passed.push_back(limiter.admit(window, at_ms(ms)));
    }
    return passed;
}

TEST(WindowRateLimiter, CloseFramesOfOneWindowAreReducedToOne) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> arrivals;
        std::vector<bool> expected;
    };
    // A frame 12.6 ms after an admitted one is refused while 12.7 ms passes, so the minimum gap
    // lies between them; the refused frame does not restart the gap, as 12.7 is measured from 0.
    // Windows are limited separately: window 4 at 20 ms is 15 ms after its own admitted frame. In
    // the bucket case the frame at 78 ms passes again, 26 ms after the last admitted one at 52.
    const Case cases[] = {
        {"10 ms apart", {{3, 0}, {3, 10}}, {true, false}},
        {"other window in between", {{3, 0}, {4, 5}, {3, 10}, {4, 20}}, {true, true, false, true}},
        {"just under the minimum gap", {{1, 0}, {1, 12.6}, {1, 12.7}}, {true, false, true}},
        {"heartbeats count like images", {{2, 0}, {2, 3}, {2, 17}}, {true, false, true}},
        // Each early frame takes a little of the bucket's room until it has no token left.
        {"bucket runs dry at 77 frames/s",
         {{5, 0}, {5, 13}, {5, 26}, {5, 39}, {5, 52}, {5, 65}, {5, 78}},
         {true, true, true, true, true, false, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_limiter(c.arrivals), c.expected) << c.what;
    }
}

TEST(WindowRateLimiter, SteadySixtyPerSecondWithJitterPassesWhole) {
    // 60 frames/s for 20 s with up to +-2 ms of jitter per frame.
    std::vector<std::pair<int, double>> arrivals;
    // A fixed seed for this linear congruential generator makes the jitter identical on every run;
    // the top 24 of 32 bits are scaled into the range from -2 to just under +2 ms.
    std::uint32_t rng = 12345;
    for (int i = 0; i < 1200; ++i) {
        rng = rng * 1664525u + 1013904223u;
        const double jitter = (static_cast<double>(rng >> 8) / (1 << 24)) * 4.0 - 2.0;
        // The nominal spacing is 16.67 ms, so neighbouring frames end up roughly 12.67 to 20.67 ms
        // apart.
        arrivals.emplace_back(7, i * 1000.0 / 60.0 + jitter);
    }
    const auto passed = run_limiter(arrivals);
    // All 1200 must pass: a steady 60 per second must not be thinned.
    EXPECT_EQ(std::count(passed.begin(), passed.end(), true), 1200);
}

TEST(WindowRateLimiter, FasterStreamsAreHeldToSixtyPerSecondOnAverage) {
    struct Case {
        double fps;
        long min, max;  // frames passed in 10 s
    };
    // 90 frames/s arrive 11 ms apart, under the minimum gap: every second one passes.
    const Case cases[] = {{75, 595, 602}, {90, 450, 450}, {120, 595, 602}, {240, 595, 602}};
    for (const Case& c : cases) {
        std::vector<std::pair<int, double>> arrivals;
        // fps times 10 frames span exactly 10 s, all on window 1.
        for (int i = 0; i < static_cast<int>(c.fps * 10); ++i) {
            arrivals.emplace_back(1, i * 1000.0 / c.fps);
        }
        const auto passed = run_limiter(arrivals);
        const long n = std::count(passed.begin(), passed.end(), true);
        EXPECT_GE(n, c.min) << c.fps;
        EXPECT_LE(n, c.max) << c.fps;
    }
}

// Records what the fan-out hands to the event loop.
struct Recorder {
    // While false, the sink reports the event loop as stopped.
    bool loop_running = true;
    std::vector<std::string> broadcasts;
    std::vector<std::pair<TextureFrame, std::vector<ClientPtr>>> sends;

    // The callbacks capture this, so the Recorder must outlive every FrameFanout that uses its
    // sink.
    FanoutSink sink() {
        FanoutSink s;
        s.loop_running = [this] { return loop_running; };
        s.broadcast = [this](std::string text) { broadcasts.push_back(std::move(text)); };
        // Each element pairs one frame with the WebSocket recipients chosen for it.
        s.send_frames = [this](const TextureFrame& f, std::vector<ClientPtr> c) {
            sends.emplace_back(f, std::move(c));
        };
        return s;
    }
};

class FrameFanoutTest : public ::testing::Test {
  protected:
    // The log lines checked by count_lines come from this logger, installed for the fixture's
    // lifetime.
    FrameFanoutTest() { install_logger(&logger); }
    ~FrameFanoutTest() override { install_logger(nullptr); }

    ClientPtr make_client() {
        // A session on an unopened TCP socket; it serves only as a registry key, since sends go to
        // the Recorder.
        return std::make_shared<ClientSession>(asio::ip::tcp::socket(io), SessionLimits{});
    }
    void subscribe(const ClientPtr& c, int window, bool connected = true) {
        state.clients.with([&](ClientRegistry& r) {
            // With connected false the client is subscribed but absent from CONNECTED_CLIENTS.
            if (connected) {
                r.CONNECTED_CLIENTS.insert(c);
            }
            r.WINDOW_SUBSCRIBERS[window].insert(c);
            r.REQUESTED_WINDOWS.insert(window);
        });
    }
    std::vector<std::string> log() {
        // drain empties the logger, so lines are kept in seen and every count covers all lines
        // logged since the test began.
        auto lines = logger.drain();
        seen.insert(seen.end(), lines.begin(), lines.end());
        return seen;
    }
    std::size_t count_lines(const std::string& part) {
        const auto lines = log();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.find(part) != std::string::npos; }));
    }
    bool throttled(int window) {
        // An entry in _texture_throttle means the limiter has recorded a time for that window.
        return state._texture_throttle.with([&](auto& t) { return t.contains(window); });
    }

    asio::io_context io;
    State state{"test"};
    std::atomic<bool> debug{true};
    QueueLogger logger{debug, "/nonexistent-logs"};
    std::vector<std::string> seen;
    Recorder recorder;
    FanoutOptions options;
};

TEST_F(FrameFanoutTest, UnrequestedWindowIsDroppedBeforeTheLimiter) {
    FrameFanout fanout(state, recorder.sink(), options);
    fanout.frame_callback(make_frame(2, {1, 2, 3}), at_ms(0));
    // No throttle entry shows the frame was dropped before the limiter, not refused by it.
    EXPECT_FALSE(throttled(2));
    EXPECT_TRUE(recorder.sends.empty());
    EXPECT_TRUE(recorder.broadcasts.empty());
}

TEST_F(FrameFanoutTest, RequestedWindowWithoutConnectedSubscriberStillSetsItsLimiterTime) {
    const ClientPtr gone = make_client();
    subscribe(gone, 2, /*connected=*/false);
    FrameFanout fanout(state, recorder.sink(), options);
    fanout.frame_callback(make_frame(2, {1}), at_ms(0));
    // The limiter runs before the check for connected subscribers, so the window is throttled
    // although nothing is sent.
    EXPECT_TRUE(throttled(2));
    EXPECT_TRUE(recorder.sends.empty());
}

TEST_F(FrameFanoutTest, SubscribersAreSplitBetweenUdpAndWebSocket) {
    asio::ip::udp::socket tablet(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A real UDP socket in State lets the fan-out send datagrams to the tablet socket, while
    // WebSocket sends go to the Recorder.
    state.UDP_TEXTURE_SOCKET.set(std::make_shared<UdpSocket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    const ClientPtr by_udp = make_client();
    const ClientPtr by_ws = make_client();
    const ClientPtr other_window = make_client();
    subscribe(by_udp, 6);
    subscribe(by_ws, 6);
    subscribe(other_window, 8);
    state.clients.with([&](ClientRegistry& r) {
        // Only by_udp is registered, with the tablet's loopback port as target.
        r.UDP_TEXTURE_CLIENTS[by_udp] = {"127.0.0.1", tablet.local_endpoint().port()};
    });
    FrameFanout fanout(state, recorder.sink(), options);
    const TextureFrame frame = make_frame(6, std::vector<std::uint8_t>(2000, 0xAB));
    fanout.frame_callback(frame, at_ms(0));
    // 20 ms after the first frame, past the minimum gap, so the heartbeat is admitted.
    fanout.frame_callback(make_frame(6, {}), at_ms(20));  // heartbeat: both paths too

    ASSERT_EQ(recorder.sends.size(), 2U);
    // by_udp is left out of the WebSocket list, and other_window, subscribed to 8, never appears.
    EXPECT_EQ(recorder.sends[0].second, std::vector<ClientPtr>{by_ws});
    // The same buffer goes on, not a copy.
    EXPECT_EQ(recorder.sends[0].first.bytes.get(), frame.bytes.get());
    std::vector<std::size_t> sizes;
    // Non-blocking reads end with a would-block error once the queued datagrams are used up.
    tablet.non_blocking(true);
    for (;;) {
        std::array<std::uint8_t, 2048> buffer{};
        boost::system::error_code ec;
        const std::size_t n = tablet.receive(asio::buffer(buffer), 0, ec);
        if (ec) {
            break;
        }
        sizes.push_back(n);
    }
    // The 2000 payload bytes split into 1394 and 606, each behind a 6-byte header, giving 1400 and
    // 612; the heartbeat gives a 6-byte datagram with the header only.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1400, 612, 6}));
    EXPECT_EQ(count_lines("[UDP-Tex] First frame sent via UDP (win=6, 2000B, 1 client(s))"), 1U);
    // The heartbeat also went by UDP, yet the first-frame line appears only once.
    EXPECT_EQ(count_lines("[UDP-Tex] First frame sent via UDP"), 1U);
}

TEST_F(FrameFanoutTest, GalleryModeBroadcastsUnsubscribedImagesAsBase64) {
    state.GALLERY_ACTIVE = true;
    const ClientPtr viewer = make_client();
    subscribe(viewer, 1);
    FrameFanout fanout(state, recorder.sink(), options);
    // Window 300 is not requested, so in gallery mode it is broadcast as JSON with the full id,
    // and the three payload bytes, without the id byte, become four base64 characters.
    fanout.frame_callback(make_frame(300, {'M', 'a', 'n'}), at_ms(0));
    // Both frames use at_ms(0) because the limiter keeps windows apart.
    fanout.frame_callback(make_frame(1, {'x'}), at_ms(0));  // requested: binary as usual

    ASSERT_EQ(recorder.broadcasts.size(), 1U);
    EXPECT_EQ(recorder.broadcasts[0], R"({"type":"xtexture_image","id":300,"data":"TWFu"})");
    ASSERT_EQ(recorder.sends.size(), 1U);
    EXPECT_EQ(recorder.sends[0].first.window_id, 1);
}

TEST_F(FrameFanoutTest, FramesThatCannotGoOutAreDropped) {
    struct Case {
        const char* what;
        int window;
        bool loop_running;
    };
    // Window 256 does not fit the one-byte id, and a stopped loop takes no sends, so neither case
    // reaches send_frames.
    const Case cases[] = {{"id above 255", 256, true}, {"loop not running", 4, false}};
    for (const Case& c : cases) {
        // A fresh Recorder per case keeps one case's sends out of another's count.
        Recorder rec;
        rec.loop_running = c.loop_running;
        const ClientPtr client = make_client();
        subscribe(client, c.window);
        FrameFanout fanout(state, rec.sink(), options);
        fanout.frame_callback(make_frame(c.window, {1}), at_ms(0));
        EXPECT_TRUE(rec.sends.empty()) << c.what;
    }
}

TEST_F(FrameFanoutTest, WindowListCarriesResolvedNameAndLayoutType) {
    struct Case {
        std::string aircraft;
        std::optional<std::string> stored_type;
        std::string expected_type;
    };
    // Without a stored type the name alone decides, giving generic, eJet or eJet-XCrafts; here a
    // stored A320 or E-Jet custom replaces the name-derived type, while a stored Other leaves
    // eJet-XCrafts in place.
    const Case cases[] = {
        {"A320_Toliss", std::nullopt, "generic"},
        {"A320_Toliss", "A320", "A320"},
        {"E195_Generic", std::nullopt, "eJet"},
        {"x-crafts_E175", "Other", "eJet-XCrafts"},
        {"Tovrel_Ansko_ejet", std::nullopt, "eJet-XCrafts"},
        {"E190", "E-Jet custom", "E-Jet custom"},  // a stored specific type wins
    };
    for (const Case& c : cases) {
        Recorder rec;
        options.layout_type = [&](const std::string& name) -> std::optional<std::string> {
            // The lookup also checks that it receives the aircraft name unchanged.
            EXPECT_EQ(name, c.aircraft);
            return c.stored_type;
        };
        FrameFanout fanout(state, rec.sink(), options);
        fanout.handle_windows_found({{2, "MFD"}, {10, "PFD"}}, c.aircraft, "ready");
        ASSERT_EQ(rec.broadcasts.size(), 1U);
        const json expected = {{"type", "xtexture_windows"},
                               {"data", {{"2", "MFD"}, {"10", "PFD"}}},
                               {"aircraft", c.aircraft},
                               {"aircraft_type", c.expected_type},
                               {"status", "ready"}};
        EXPECT_EQ(json::parse(rec.broadcasts[0]), expected) << c.aircraft;
        // nlohmann::json sorts object keys, which would put aircraft before type and "10" before
        // "2"; this raw text check shows the broadcast keeps its own key order instead.
        EXPECT_TRUE(rec.broadcasts[0].starts_with(R"({"type":"xtexture_windows","data":{"2")"));
    }
}

TEST_F(FrameFanoutTest, FailingLayoutLookupKeepsTheTypeFoundSoFar) {
    options.layout_type = [](const std::string&) -> std::optional<std::string> {
        // The thrown error is caught: the broadcast still goes out with generic, and a warning
        // with the error text is logged.
        throw std::runtime_error("database is locked");
    };
    FrameFanout fanout(state, recorder.sink(), options);
    fanout.handle_windows_found({}, "E170", "standby");
    ASSERT_EQ(recorder.broadcasts.size(), 1U);
    EXPECT_EQ(json::parse(recorder.broadcasts[0])["aircraft_type"], "generic");
    EXPECT_EQ(count_lines("[Warning] Failed to read aircraft type: database is locked"), 1U);
}

TEST_F(FrameFanoutTest, TempNameResolvesToNewestOtherSnapshot) {
    test::TempDir bridge;
    // Writes one byte and backdates the file's modification time by age_s seconds, so the test
    // sets which file counts as newest.
    const auto touch = [&](const std::string& name, int age_s) {
        std::ofstream(bridge / name) << "x";
        std::filesystem::last_write_time(
            bridge / name,
            std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
    };
    options.bridge_folder = [&] { return bridge.path(); };
    FrameFanout fanout(state, recorder.sink(), options);

    touch("TEMP.tex2.webp", 1);
    // With only the TEMP snapshot present there is no other to choose, so the name stays.
    EXPECT_EQ(fanout.resolve_correct_aircraft_name("TEMP"), "TEMP");
    touch("B738_Zibo.tex2.webp", 50);
    touch("A320_Toliss.webp", 100);
    touch("notes.txt", 0);
    // notes.txt is newest but not a .webp file and is ignored; of the two .webp files the
    // 50-second-old one wins, and only the .webp suffix is removed, keeping .tex2.
    EXPECT_EQ(fanout.resolve_correct_aircraft_name("TEMP"), "B738_Zibo.tex2");
    // Matching is case-sensitive and applies only to the exact name TEMP.
    EXPECT_EQ(fanout.resolve_correct_aircraft_name("temp"), "temp");  // only the exact name
    EXPECT_EQ(fanout.resolve_correct_aircraft_name("C172"), "C172");

    // handle_windows_found resolves the name the same way before broadcasting and logs the
    // override.
    fanout.handle_windows_found({{0, "PFD"}}, "TEMP");
    ASSERT_EQ(recorder.broadcasts.size(), 1U);
    EXPECT_EQ(json::parse(recorder.broadcasts[0])["aircraft"], "B738_Zibo.tex2");
    EXPECT_EQ(count_lines("[DEBUG] Overriding Aircraft Name: TEMP -> B738_Zibo.tex2"), 1U);

    options.bridge_folder = [] { return std::filesystem::path(); };
    FrameFanout no_folder(state, recorder.sink(), options);
    // An empty folder path leaves the name unchanged.
    EXPECT_EQ(no_folder.resolve_correct_aircraft_name("TEMP"), "TEMP");
}

TEST_F(FrameFanoutTest, AirportDataIsBroadcastUnchanged) {
    state.DEBUG_MODE = true;
    FrameFanout fanout(state, recorder.sink(), options);
    const json data = {{"icao", "EDDM"}, {"runways", json::array({"08L", "26R"})}};
    fanout.handle_airport_data(data);
    fanout.handle_airport_data(json::object());
    ASSERT_EQ(recorder.broadcasts.size(), 2U);
    // The data object goes out as given, wrapped with the airport_data type.
    EXPECT_EQ(json::parse(recorder.broadcasts[0]),
              (json{{"type", "airport_data"}, {"data", data}}));
    EXPECT_EQ(count_lines("[Server] Broadcasting Airport Data for EDDM"), 1U);
    // An object without icao is still broadcast, and the log shows ? in place of the code.
    EXPECT_EQ(count_lines("[Server] Broadcasting Airport Data for ?"), 1U);
}

}  // namespace
}  // namespace korvane
