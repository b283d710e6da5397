// Any thread, locks internally; handlers run on the bridge reader thread. The bridge texture
// link: one TCP connection to the bridge plug-in, its reader thread, the link state it learns
// and the one-line commands it sends. Nothing throws: commands answer false when they could not
// be sent, and link failures are logged, clear the state and lead to a new attempt.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/constants.hpp"
#include "texture/bridge_stream.hpp"
#include "texture/texture_frame.hpp"

namespace korvane {

class State;

using WindowMap = std::map<int, std::string>;
// (left, bottom, right, top) in texture pixels.
using WindowRect = std::array<double, 4>;
using WindowsHandler = std::function<void(const WindowMap& windows, const std::string& aircraft,
                                          const std::string& status)>;
using AirportDataHandler = std::function<void(const nlohmann::json& data)>;
using GalleryStartHandler = std::function<void(long long count)>;

struct KVNReceiverOptions {
    // Is X-Plane running? Empty: the system's process check.
    std::function<bool()> xplane_running;
    std::chrono::milliseconds xplane_poll = std::chrono::milliseconds(5000);
    std::chrono::milliseconds reconnect_pause = std::chrono::milliseconds(2000);
    // How long stop() waits for the reader thread.
    std::chrono::milliseconds stop_wait = std::chrono::milliseconds(1000);
};

class KVNReceiver {
  public:
    KVNReceiver(State& state, std::string host = std::string(BRIDGE_TCP_HOST),
                std::uint16_t port = BRIDGE_TCP_PORT, KVNReceiverOptions options = {});
    // Stops the link and waits for every reader thread it started.
    ~KVNReceiver();
    KVNReceiver(const KVNReceiver&) = delete;
    KVNReceiver& operator=(const KVNReceiver&) = delete;

    // Does nothing while running; otherwise keeps `handler` when one is given and starts a
    // reader thread.
    void start(FrameHandler handler = {});
    // Ends the reader (closing the socket unblocks it) and waits for it up to stop_wait. The
    // link state stays as it was.
    void stop();

    void set_window(int id);
    void set_on_windows_detected(WindowsHandler handler);
    void set_on_airport_data(AirportDataHandler handler);
    void set_on_gallery_start(GalleryStartHandler handler);
    // The frame handler slot; windows take it over and restore the previous one.
    void set_callback(FrameHandler handler);
    FrameHandler callback() const;

    // Tells the plug-in which windows are wanted (the state record's REQUESTED_WINDOWS); in
    // manual mode it sends the texture override instead. Nothing while not running.
    void sync_subscriptions();
    // Forgets windows, names and the active window's image so the next header is taken fresh.
    void reset();

    // One command line to the plug-in; false when not connected or the send failed.
    bool send_command(std::string_view text);
    bool request_texture_id();
    bool rename_window(int id, const std::string& name);
    // `value` is a number or a numeric text, clamped to 1..100; false when it is neither or
    // the send failed.
    bool set_quality(const nlohmann::json& value);

    // --- link state, copied under the lock ---------------------------------------------
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    bool running() const { return running_; }
    bool connected() const { return connected_; }
    std::string scan_status() const;
    std::string aircraft_name() const;
    std::string texture_name() const;
    std::pair<int, int> texture_size() const;
    WindowMap windows() const;
    std::map<int, WindowRect> texture_lbrt_cache() const;
    int active_window_id() const { return active_window_id_; }
    // The last non-empty image of the active window / of each window: payload only.
    std::optional<TextureFrame> last_image_data() const;
    std::map<int, TextureFrame> window_images() const;
    std::map<int, double> window_fps() const;
    long long detected_texture_id() const { return detected_texture_id_; }

  private:
    struct WindowCounter {
        int count = 0;
        std::chrono::steady_clock::time_point interval_start;
    };
    class Connection;

    bool is_current(std::uint64_t run) const;
    void worker(std::uint64_t run);
    void session(std::uint64_t run);
    void pause(std::uint64_t run, std::chrono::milliseconds duration);
    void clear_link_state();
    void on_packet(const TextureFrame& frame);
    void apply_header(const bridge::BridgeHeader& header);
    void debug(const std::string& line) const;
    bool xplane_running() const;

    State& state_;
    const std::string host_;
    const std::uint16_t port_;
    const KVNReceiverOptions options_;

    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    std::atomic<int> active_window_id_{0};
    std::atomic<long long> detected_texture_id_{0};

    // Link state: written by the reader thread, read anywhere.
    mutable std::mutex state_mutex_;
    std::string scan_status_ = "standby";
    std::string aircraft_name_;
    std::string texture_name_;
    std::pair<int, int> texture_size_{0, 0};
    WindowMap windows_;
    std::map<int, WindowRect> lbrt_cache_;
    std::optional<TextureFrame> last_image_;
    std::map<int, TextureFrame> window_images_;
    std::map<int, double> window_fps_;
    std::shared_ptr<const FrameHandler> callback_;
    std::shared_ptr<const WindowsHandler> on_windows_detected_;
    std::shared_ptr<const AirportDataHandler> on_airport_data_;
    std::shared_ptr<const GalleryStartHandler> on_gallery_start_;

    // Reader-thread-only counters.
    std::map<int, WindowCounter> window_counters_;
    int total_packets_ = 0;
    std::chrono::steady_clock::time_point total_since_;

    // The connection commands are written to; sends are serialised so each line goes whole.
    mutable std::mutex send_mutex_;
    std::shared_ptr<Connection> connection_;
    bool commands_open_ = false;  // the reset line has gone out on connection_

    // Reader threads and their run numbers: a reader ends as soon as its number is no longer
    // the current one, so at most one reader runs per instance.
    mutable std::mutex control_mutex_;
    std::condition_variable control_cv_;
    std::atomic<std::uint64_t> run_{0};
    struct Reader {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Reader> readers_;
};

}  // namespace korvane
