// Bridge reader thread: frame_callback, handle_windows_found and handle_airport_data run there
// and hand every WebSocket send and JSON broadcast to the event loop through the sink; UDP
// datagrams go out directly. Failures are logged in one line and the frame is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/state.hpp"
#include "texture/texture_frame.hpp"

namespace korvane {

class Server;
class KVNReceiver;

// Lets at most `rate` frames per second through per window: a frame passes when at least
// `min_gap` has passed since the window's last passed frame AND a token bucket (refilled at
// `rate` per second, holding at most `burst`) has a token for it. A steady stream at the rate
// with timing jitter passes whole; two frames a few milliseconds apart are reduced to one.
class WindowRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    struct Params {
        double rate = TEXTURE_BROADCAST_FPS;
        double burst = 2.0;
        Clock::duration min_gap = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / TEXTURE_BROADCAST_FPS) -
            std::chrono::milliseconds(4));
    };

    WindowRateLimiter() = default;
    explicit WindowRateLimiter(Params params) : params_(params) {}

    bool admit(int window_id, Clock::time_point now);

  private:
    struct Window {
        Clock::time_point last_pass;
        Clock::time_point refilled;
        double tokens = 0;
    };
    Params params_;
    std::unordered_map<int, Window> windows_;
};

// Where the fan-out hands work to the event loop; make_server_fanout() builds it for a Server.
struct FanoutSink {
    std::function<bool()> loop_running;
    // Posts broadcast_to_clients(text) to the loop.
    std::function<void(std::string text)> broadcast;
    // Posts the frame to each client's frame slot on the loop.
    std::function<void(const TextureFrame& frame, std::vector<ClientPtr> clients)> send_frames;
};

// The layout document's "type" for an aircraft identifier, when the layout store has one.
// May throw; the fan-out logs the failure and keeps the type it has.
using LayoutTypeLookup = std::function<std::optional<std::string>(const std::string& aircraft)>;

struct FanoutOptions {
    // The bridge plug-in's folder (empty when unknown): snapshots name the real aircraft.
    std::function<std::filesystem::path()> bridge_folder;
    LayoutTypeLookup layout_type;
    std::function<bool()> xplane_running;
    WindowRateLimiter::Params rate;
};

class FrameFanout : public std::enable_shared_from_this<FrameFanout> {
  public:
    using Clock = std::chrono::steady_clock;

    FrameFanout(State& state, FanoutSink sink, FanoutOptions options);

    void frame_callback(const TextureFrame& frame);
    void frame_callback(const TextureFrame& frame, Clock::time_point now);

    void handle_windows_found(const std::map<int, std::string>& windows,
                              const std::string& aircraft, const std::string& status = "ready");
    void handle_airport_data(const nlohmann::json& data);

    // Only the provisional name "TEMP" is resolved: to the newest ".webp" snapshot in the
    // bridge folder whose name does not start with "TEMP"; otherwise it stays "TEMP".
    std::string resolve_correct_aircraft_name(const std::string& reported) const;

    // The frame handler to install on the bridge link; it keeps this object alive.
    FrameHandler handler();

  private:
    std::string layout_type_for(const std::string& aircraft) const;

    State& state_;
    FanoutSink sink_;
    FanoutOptions options_;
    WindowRateLimiter limiter_;  // bridge reader thread only
};

// The layout type rule for E-jets: a name naming an E170/175/190/195 whose type is still
// "Other" or "generic" becomes "eJet-XCrafts" (X-Crafts builds) or "eJet"; else unchanged.
std::string apply_ejet_type_rule(const std::string& aircraft, const std::string& type);

// The fan-out for a running Server: posts to its loop, finds the bridge folder through the
// X-Plane locator, and asks `layout_type` (may be empty) for the layout type.
std::shared_ptr<FrameFanout> make_server_fanout(Server& server, LayoutTypeLookup layout_type = {});

// Registers the fan-out's window-list and airport-data notifications on the client server's
// bridge link (the frame handler is installed by the texture commands, from handler()).
void attach_fanout(KVNReceiver& receiver, const std::shared_ptr<FrameFanout>& fanout);

// "udp_texture_register" and "udp_texture_unregister".
void register_fanout_commands(Server& server);

}  // namespace korvane
