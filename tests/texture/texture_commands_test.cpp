/*
 * Runs the server through ServerHarness with a KVNReceiver link pointed at a FakeBridge or at the
 * simulated bridge plug-in, and drives the texture commands from WebSocket test clients. build()
 * fills in options with captured X-Plane commands, millisecond pauses and a frame handler that
 * records window ids, then attaches the link to the server and registers the commands. Tests read
 * the lines the bridge receives, the server's log lines and the shared State to check subscription
 * masks, the delayed stop after the grace period, window list replies, manual mode, quality,
 * gallery scans and auto-segmentation into a panel file.
 */
#include "texture/texture_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "bridge_sim.hpp"
#include "core/file_util.hpp"
#include "support/server_harness.hpp"
#include "support/ws_test_client.hpp"
#include "texture/fake_bridge.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/wait_until.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeBridge;
using test::ServerHarness;
using test::WsTestClient;

using test::wait_until;

// The next message of this type, skipping status messages and others.
std::optional<json> next_of_type(WsTestClient& client, const std::string& type) {
    // Gives up after 200 other messages, or as soon as next_message returns nothing.
    for (int i = 0; i < 200; ++i) {
        const auto text = client.next_message();
        if (!text) {
            return std::nullopt;
        }
        // Parsing without exceptions turns text that is not JSON into a value that is not an
        // object, so it is skipped.
        const json message = json::parse(*text, nullptr, false);
        if (message.is_object() && message.value("type", "") == type) {
            return message;
        }
    }
    return std::nullopt;
}

// Texture name and status are left unset; the window list reply later shows status "ready" for
// this header.
bridge::BridgeHeader two_windows() {
    bridge::BridgeHeader h;
    h.aircraft = "SimJet";
    h.windows = {{1, "PFD", 0, 0, 10, 10}, {2, "MFD", 20, 0, 10, 10}};
    return h;
}

// The server with its own link pointed at a bridge stand-in, and clients to drive it.
class TextureCommands : public ::testing::Test {
  protected:
    void build(std::uint16_t bridge_port, TextureCommandOptions options = {}) {
        // Only missing callbacks are filled in, so the options that AutoSegmentation passes are
        // kept.
        if (!options.bridge_folder) {
            // By default the bridge folder is an empty path, so an autoscan finds no snapshot and
            // cannot write a panel file.
            options.bridge_folder = [] { return std::filesystem::path(); };
        }
        if (!options.send_xplane_command) {
            options.send_xplane_command = [this](const std::string& command) {
                std::lock_guard lock(mutex);
                xplane_commands.push_back(command);
            };
        }
        // Read from the member, so a test can set a longer grace before calling build.
        options.grace_period = grace;
        options.snapshot_wait = 1ms;
        options.reload_pause = 1ms;
        // A handler is made for each client; every frame it gets records only the window id.
        options.make_frame_handler = [this](const ClientPtr&) {
            return [this](const TextureFrame& frame) {
                std::lock_guard lock(mutex);
                frames.push_back(frame.window_id);
            };
        };
        harness = std::make_unique<ServerHarness>(
            [](ServerConfig&, ServerHooks&) {},
            [&](Server& server) {
                KVNReceiverOptions link_options;
                link_options.xplane_running = [] { return true; };
                link_options.reconnect_pause = 20ms;
                // The link shares the server's state, so the commands' requested windows drive its
                // mask.
                link = std::make_shared<KVNReceiver>(server.state(), "127.0.0.1", bridge_port,
                                                     link_options);
                server.set_kvn_receiver(link);
                register_texture_commands(server, options);
            });
        ASSERT_TRUE(harness->wait_started());
    }
    void TearDown() override {
        if (harness) {
            // The link is stopped before the server and detached from it afterwards, so the server
            // holds no link when the fixture releases both.
            link->stop();
            harness->stop();
            harness->server->set_kvn_receiver(nullptr);
        }
        link.reset();
        harness.reset();
    }

    std::unique_ptr<WsTestClient> client() {
        auto c = std::make_unique<WsTestClient>();
        EXPECT_TRUE(c->connect(harness->ws_port()));
        return c;
    }
    State& state() { return harness->state; }
    std::set<int> requested() {
        return state().clients.with([](const ClientRegistry& c) { return c.REQUESTED_WINDOWS; });
    }
    // The link's first connection to the stand-in: header out, the reset and the mask in.
    void accept_link(const bridge::BridgeHeader& header = two_windows()) {
        ASSERT_TRUE(bridge.accept());
        ASSERT_TRUE(bridge.send_header(header));
        ASSERT_EQ(bridge.read_line(), "D");
    }

    std::chrono::milliseconds grace = 20ms;
    FakeBridge bridge;
    std::unique_ptr<ServerHarness> harness;
    std::shared_ptr<KVNReceiver> link;
    std::mutex mutex;
    std::vector<std::string> xplane_commands;
    std::vector<int> frames;
};

TEST_F(TextureCommands, SubscriptionsDriveTheMaskAndTheDelayedStop) {
    build(bridge.port());
    auto a = client();
    auto b = client();
    a->send_text(R"({"command":"stream_xtexture_start","window_id":2})");
    accept_link();
    // Window 2 sets bit 2 of the mask: "S4".
    EXPECT_EQ(bridge.read_line(), "S4");
    EXPECT_EQ(link->active_window_id(), 2);
    ASSERT_TRUE(bridge.send(FakeBridge::packet(2, "img")));
    // A frame for window 2 reaching frames shows the start command installed the client's frame
    // handler.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return frames == std::vector<int>{2};  // the client's frame handler was installed
    }));

    b->send_text(R"({"command":"stream_xtexture_start","window_id":2})");
    b->send_text(R"({"command":"stream_xtexture_start","window_id":1})");
    // The start's own mask may cross the one the link sends once connected: "S4" can come
    // more than once before the second client's masks.
    std::optional<std::string> line = bridge.read_line();
    while (line == "S4") {
        line = bridge.read_line();
    }
    // Windows 1 and 2 give 2 + 4 = 6.
    EXPECT_EQ(line, "S6");
    // One of two subscribers leaves window 2: it stays requested.
    a->send_text(R"({"command":"stream_xtexture_stop","window_id":2})");
    EXPECT_EQ(bridge.read_line(), "S6");
    // A window the client never subscribed still re-sends the mask.
    a->send_text(R"({"command":"stream_xtexture_stop","window_id":9})");
    EXPECT_EQ(bridge.read_line(), "S6");
    // Only the stop of window 2 by b, below, removes it from the requested set.
    EXPECT_EQ(requested(), (std::set<int>{1, 2}));
    b->send_text(R"({"command":"stream_xtexture_stop","window_id":2})");
    EXPECT_EQ(bridge.read_line(), "S2");
    EXPECT_EQ(link->active_window_id(), 1);  // the stopped window was not the active one
    b->send_text(R"({"command":"stream_xtexture_stop","window_id":1})");
    EXPECT_EQ(bridge.read_line(), "S0");
    EXPECT_EQ(link->active_window_id(), 0);
    // Nothing wanted any more: the link stops after the grace period.
    EXPECT_TRUE(bridge.wait_closed());
    EXPECT_TRUE(harness->wait_for_line(
        "[DEBUG] No more window requests after grace period. Stopping KVNReceiver..."));
    EXPECT_FALSE(link->running());
    // STOP_RECEIVER_TASK holds the pending stop and is cleared once the stop has run.
    EXPECT_TRUE(wait_until([&] { return !state().STOP_RECEIVER_TASK.copy(); }));
}

TEST_F(TextureCommands, ANewSubscriptionCancelsThePendingStop) {
    // A one-hour grace keeps the stop pending for the whole test.
    grace = std::chrono::hours(1);
    build(bridge.port());
    auto a = client();
    a->send_text(R"({"command":"stream_xtexture_start","window_id":3})");
    accept_link();
    // Window 3 sets bit 3: "S8".
    EXPECT_EQ(bridge.read_line(), "S8");
    a->send_text(R"({"command":"stream_xtexture_stop","window_id":3})");
    std::optional<std::string> line = bridge.read_line();
    while (line == "S8") {  // the start's mask may cross the link's own
        line = bridge.read_line();
    }
    EXPECT_EQ(line, "S0");
    // The stop is now pending but cannot fire within the hour.
    EXPECT_TRUE(wait_until([&] { return static_cast<bool>(state().STOP_RECEIVER_TASK.copy()); }));
    a->send_text(R"({"command":"stream_xtexture_start","window_id":3})");
    EXPECT_EQ(bridge.read_line(), "S8");
    // The new start cleared the pending stop, and the link is still up.
    EXPECT_FALSE(state().STOP_RECEIVER_TASK.copy());
    EXPECT_TRUE(link->running());
    EXPECT_TRUE(link->connected());
}

TEST_F(TextureCommands, WindowListGoesToTheRequesterTwice) {
    build(bridge.port());
    auto a = client();
    auto b = client();
    // Both clients must be registered before the request, or b could miss the broadcast.
    ASSERT_TRUE(wait_until([&] { return state().client_count() == 2; }));
    // The link is not running: the reply carries its last known (empty) list and starts it.
    a->send_text(R"({"command":"xtexture_list_windows"})");
    const auto first = next_of_type(*a, "xtexture_windows");
    ASSERT_TRUE(first);
    // Window ids would be object keys here; the empty object and the "standby" status come from a
    // link that has not connected yet.
    EXPECT_EQ(*first, (json{{"type", "xtexture_windows"},
                            {"data", json::object()},
                            {"aircraft", ""},
                            {"status", "standby"}}));
    accept_link();
    // The second request waits until the link has parsed both windows, so its reply is the full
    // list.
    ASSERT_TRUE(wait_until([&] { return link->windows().size() == 2; }));
    a->send_text(R"({"command":"xtexture_list_windows"})");
    // The second copy of the first reply (its broadcast), then the new one twice.
    std::vector<json> got;
    for (int i = 0; i < 3; ++i) {
        const auto m = next_of_type(*a, "xtexture_windows");
        ASSERT_TRUE(m);
        got.push_back(*m);
    }
    // Window ids become string keys because JSON object keys are strings.
    const json full = {{"type", "xtexture_windows"},
                       {"data", {{"1", "PFD"}, {"2", "MFD"}}},
                       {"aircraft", "SimJet"},
                       {"status", "ready"}};
    EXPECT_EQ(got[0], *first);
    EXPECT_EQ(got[1], full);
    EXPECT_EQ(got[2], full);
    // The other client only gets the broadcasts.
    EXPECT_EQ(next_of_type(*b, "xtexture_windows"), *first);
    EXPECT_EQ(next_of_type(*b, "xtexture_windows"), full);
}

TEST_F(TextureCommands, ManualModeQualityAndGalleryScan) {
    build(bridge.port());
    auto a = client();
    a->send_text(R"({"command":"xtexture_list_windows"})");
    bridge::BridgeHeader manual = two_windows();
    manual.texture_name = "no2Dpanel";
    accept_link(manual);
    ASSERT_TRUE(wait_until([&] { return link->texture_name() == "no2Dpanel"; }));

    // Without "id" nothing happens; a bad value fails the command; quality is clamped.
    a->send_text(R"({"command":"xtexture_set_manual"})");
    a->send_text(R"({"command":"xtexture_set_manual","id":"seven"})");
    a->send_text(R"({"command":"xtexture_quality","value":250})");
    EXPECT_EQ(bridge.read_line(), "Q100");
    // This error comes from the non-numeric id "seven".
    EXPECT_TRUE(harness->wait_for_line("Error processing command"));

    a->send_text(R"({"command":"stream_xtexture_start","window_id":1234})");
    EXPECT_EQ(bridge.read_line(), "O1234");  // manual mode: the override, not a mask
    a->send_text(R"({"command":"xtexture_scan"})");
    EXPECT_EQ(bridge.read_line(), "G");
    // The scan command also marks the gallery as active in the shared state.
    EXPECT_TRUE(state().GALLERY_ACTIVE);
    a->send_text(R"({"command":"xtexture_set_manual","id":0})");
    // Setting manual id 0 ends the gallery and clears the active window.
    ASSERT_TRUE(wait_until([&] { return !state().GALLERY_ACTIVE; }));
    EXPECT_EQ(link->active_window_id(), 0);
    // With id 0 manual mode sends nothing: the next line is the marker.
    ASSERT_TRUE(link->send_command("MARK"));
    EXPECT_EQ(bridge.read_line(), "MARK");

    a->send_text(R"({"command":"xtexture_scan"})");
    EXPECT_EQ(bridge.read_line(), "G");
    a->send_text(R"({"command":"stream_xtexture_stop","window_id":1234})");
    a->send_text(R"({"command":"xtexture_stop_scan"})");
    // Nothing requested and the gallery ended: the link stops at once.
    EXPECT_TRUE(bridge.wait_closed());
    EXPECT_FALSE(state().GALLERY_ACTIVE);
}

TEST_F(TextureCommands, ClientCleanUpStopsTheLinkOnlyOnceItKnowsItsWindows) {
    build(bridge.port());
    auto a = client();
    auto b = client();
    a->send_text(R"({"command":"stream_xtexture_start","window_id":1})");
    // The link is connected, but with no header it does not know its windows yet.
    ASSERT_TRUE(bridge.accept());  // connected, but no header yet
    ASSERT_TRUE(wait_until([&] { return link->running() && requested().size() == 1; }));
    a->close();
    ASSERT_TRUE(harness->wait_for_line(
        "[DEBUG] Cleanup: Waiting for receiver to finish initial connect before stopping..."));
    // Cleanup only waits, so the link keeps running until its first header arrives.
    EXPECT_TRUE(link->running());

    ASSERT_TRUE(bridge.send_header(two_windows()));
    ASSERT_TRUE(wait_until([&] { return link->windows().size() == 2; }));
    b->send_text(R"({"command":"stream_xtexture_start","window_id":2})");
    EXPECT_TRUE(bridge.expect_line("S4"));
    b->close();
    ASSERT_TRUE(
        harness->wait_for_line("[DEBUG] Cleanup: No more active viewers. Stopping KVNReceiver..."));
    EXPECT_TRUE(bridge.wait_closed());
    EXPECT_FALSE(link->running());
}

TEST_F(TextureCommands, BridgeCommandsFromTheContext) {
    build(bridge.port());
    // Starts true, so the false checked below can only come from the command's result.
    bool sent_before = true;
    harness->on_loop([&] {
        CommandContext ctx = harness->server->make_context();
        EXPECT_EQ(ctx.kvn_receiver, link);
        sent_before = ctx.send_bridge_command("AEDDM");
    });
    EXPECT_FALSE(sent_before);  // not connected
    // Started by hand, since no client has asked for a window.
    link->start();
    accept_link();
    ASSERT_TRUE(wait_until([&] { return link->connected(); }));
    harness->on_loop([&] { harness->server->make_context().send_bridge_command("AEDDM"); });
    EXPECT_TRUE(bridge.expect_line("AEDDM"));
}

// Auto-segmentation against the simulated bridge plug-in: its snapshot holds three panels
// separated by black, and the reload brings their windows back in a fresh header.
class AutoSegmentation : public TextureCommands {
  protected:
    void start_sim() {
        // Port 0 leaves the choice of port to the simulator, whose real port is read back for
        // build.
        sim_config.port = 0;
        sim_config.bridge_folder = folder.path();
        sim_config.aircraft = "SimJet";
        sim_config.fps = 5;
        sim = std::make_unique<sim_tool::SimBridge>(sim_config);
        ASSERT_TRUE(sim->start());
        TextureCommandOptions options;
        options.bridge_folder = [this] { return folder.path(); };
        // Each command is recorded and then handed to the simulator, as X-Plane would hand it to
        // the plug-in.
        options.send_xplane_command = [this](const std::string& command) {
            {
                std::lock_guard lock(mutex);
                xplane_commands.push_back(command);
            }
            sim->on_xplane_command(command);  // X-Plane hands its commands to the plug-in
        };
        build(sim->port(), options);
    }
    void TearDown() override {
        // The base teardown stops the link and the server before the simulator goes away.
        TextureCommands::TearDown();
        sim.reset();
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex);
        return xplane_commands;
    }

    test::TempDir folder;
    sim_tool::SimBridgeConfig sim_config;
    std::unique_ptr<sim_tool::SimBridge> sim;
};

TEST_F(AutoSegmentation, SnapshotBecomesAPanelFileAndThePlugInReloads) {
    start_sim();
    auto a = client();
    a->send_text(R"({"command":"xtexture_list_windows"})");
    ASSERT_TRUE(wait_until([&] { return link->aircraft_name() == "SimJet"; }));
    a->send_text(R"({"command":"xtexture_autoscan"})");
    ASSERT_TRUE(wait_until([&] { return commands().size() == 2; }));
    // The snapshot request comes first and the reload second, with nothing between them.
    EXPECT_EQ(commands(), (std::vector<std::string>{"KVNB/snapshot", "XTE/load"}));
    EXPECT_FALSE(link->running());  // stopped before the reload
    EXPECT_TRUE(harness->has_line("[DEBUG] Found Snapshot File:"));
    EXPECT_TRUE(harness->has_line("[DEBUG] Processing Image Source: SimJet.tex2.webp"));

    // read_file gives an empty optional when the panel file was not written.
    const auto text = read_file(folder / "SimJet.tex2");
    ASSERT_TRUE(text);
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4U) << *text;
    EXPECT_EQ(lines[0], "SimJet 1024 768 OVERRIDE");
    // PFD, MFD and EICAS from left to right in one band, each about 300 x 300 pixels.
    int previous_left = -1;
    // Each panel line reads name, left, bottom, right, top, so right - left is the width and top -
    // bottom the height.
    for (int i = 1; i <= 3; ++i) {
        std::istringstream fields(lines[static_cast<std::size_t>(i)]);
        std::string name;
        int left = 0, bottom = 0, right = 0, top = 0;
        fields >> name >> left >> bottom >> right >> top;
        EXPECT_EQ(name, "PANEL_" + std::to_string(i));
        // Lefts must rise from line to line; the -1 start lets the first panel begin at 0.
        EXPECT_GT(left, previous_left);
        EXPECT_NEAR(right - left, 300, 2);
        EXPECT_NEAR(top - bottom, 300, 2);
        previous_left = left;
    }
    // The plug-in cut its windows anew; a restarted link reports them.
    a->send_text(R"({"command":"xtexture_list_windows"})");
    // The list request restarts the link, which reports the windows the plug-in cut from the new
    // file.
    ASSERT_TRUE(wait_until([&] {
        const WindowMap windows = link->windows();
        return windows.contains(1) && windows.at(1) == "PANEL_1";
    }));
    EXPECT_EQ(link->windows().size(), 3U);
}

TEST_F(AutoSegmentation, OverrideSizeOfAnExistingPanelFileIsKept) {
    start_sim();
    // An existing panel file whose OVERRIDE size differs from the image's 1024 x 768.
    write_file_atomically(folder / "SimJet.tex2", "SimJet 2048 1024 OVERRIDE\nOLD 0 0 1 1");
    auto a = client();
    a->send_text(R"({"command":"xtexture_list_windows"})");
    ASSERT_TRUE(wait_until([&] { return link->aircraft_name() == "SimJet"; }));
    a->send_text(R"({"command":"xtexture_autoscan"})");
    ASSERT_TRUE(wait_until([&] { return commands().size() == 2; }));
    const auto text = read_file(folder / "SimJet.tex2");
    ASSERT_TRUE(text);
    // The header keeps 2048 x 1024 while new PANEL lines replace the OLD one.
    EXPECT_TRUE(text->starts_with("SimJet 2048 1024 OVERRIDE\nPANEL_1 ")) << *text;
}

TEST_F(AutoSegmentation, WithoutSnapshotOrImageNothingIsWritten) {
    // Built against the FakeBridge, which never accepts, so there is no live image, and the empty
    // default folder holds no snapshot.
    build(bridge.port());
    auto a = client();
    a->send_text(R"({"command":"xtexture_autoscan"})");
    ASSERT_TRUE(
        harness->wait_for_line("[Error] No image source found (Snapshot file or Live Stream)."));
    // Only the snapshot request went out; with no image there is no reload.
    EXPECT_EQ(commands(), (std::vector<std::string>{"KVNB/snapshot"}));
}

TEST_F(AutoSegmentation, LiveImageIsUsedWhenThereIsNoSnapshot) {
    build(bridge.port());
    auto a = client();
    a->send_text(R"({"command":"stream_xtexture_start","window_id":1})");
    accept_link();
    ASSERT_EQ(bridge.read_line(), "S2");
    // A 400 x 400 black image with one bright 120 x 120 square, sent as window 1's PNG payload.
    cv::Mat image(400, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    image(cv::Rect(50, 50, 120, 120)).setTo(cv::Scalar(200, 200, 200));
    std::vector<std::uint8_t> png;
    cv::imencode(".png", image, png);
    ASSERT_TRUE(bridge.send(FakeBridge::packet(1, std::string(png.begin(), png.end()))));
    // The autoscan starts only once the receiver holds this image as its last image.
    ASSERT_TRUE(wait_until([&] { return link->last_image_data().has_value(); }));
    a->send_text(R"({"command":"xtexture_autoscan"})");
    // The bridge folder is unknown here: the panels are found but nothing can be written.
    ASSERT_TRUE(harness->wait_for_line("[Error] Could not find Plugin directory."));
    EXPECT_TRUE(harness->has_line("[DEBUG] Processing Image Source: Live Stream Data"));
    // Without a panel file there is no reload command.
    EXPECT_EQ(commands(), (std::vector<std::string>{"KVNB/snapshot"}));
}

TEST(PanelFileNames, OnlyPlainNamesNameFiles) {
    // Rejected: the empty name, dot names, either slash, and a drive-style colon.
    for (const std::string bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x"}) {
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    }
    // Spaces and inner dots are allowed.
    for (const std::string good : {"SimJet", "Tovrel_Ansko E195", "a.b"}) {
        EXPECT_TRUE(is_plain_file_name(good)) << good;
    }
}

}  // namespace
}  // namespace korvane
