// Simulated bridge plug-in (its own threads; one per connection). Serves the texture stream on
// TCP: a JSON header on connect and after "D", frames of exactly the subscribed windows at a
// set rate (WebP pictures drawn from the scripted flight, or synthetic payloads that carry
// their send time), heartbeats for unchanged windows, and answers to the command lines. The
// X-Plane commands "KVNB/snapshot" and "XTE/load" write the snapshot and reload the panel file.
// start() returns false when the port cannot be bound; nothing else fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flight.hpp"
#include "texture/bridge_stream.hpp"

namespace korvane::sim_tool {

struct SimBridgeConfig {
    std::string address = "127.0.0.1";
    std::uint16_t port = 49020;  // 0: any free port (see SimBridge::port)
    double fps = 30.0;           // frames per second per subscribed window
    // 0: WebP pictures of the instruments. Otherwise every frame is a synthetic payload of this
    // many bytes starting with the send time (see synthetic_send_time_ns).
    std::size_t payload_size = 0;
    // Windows of the made-up panel: PFD, MFD and EICAS, then generic displays up to this count.
    int window_count = 3;
    std::string aircraft = "KorvaneSimJet";
    // Where snapshots are written and panel files read; empty: the commands only print.
    std::filesystem::path bridge_folder;
    Family family = Family::Generic;
    // Called with each command line as received (without its line end); for logs and tests.
    std::function<void(const std::string& line)> on_command;
};

// Synthetic payloads: the first 8 bytes are the send time in nanoseconds on the system's
// steady clock, little-endian; the rest are a counter pattern.
std::uint64_t synthetic_send_time_ns(const std::uint8_t* payload, std::size_t size);
std::uint64_t steady_now_ns();

class SimBridge {
  public:
    explicit SimBridge(SimBridgeConfig config);
    ~SimBridge();
    SimBridge(const SimBridge&) = delete;
    SimBridge& operator=(const SimBridge&) = delete;

    bool start();
    void stop();
    std::uint16_t port() const { return bound_port_; }

    // X-Plane commands addressed to the plug-in; others are ignored.
    void on_xplane_command(const std::string& command);

    // The current windows (after a reload: the panel file's).
    std::vector<bridge::WindowInfo> windows() const;
    int texture_width() const { return texture_width_; }
    int texture_height() const { return texture_height_; }
    // The whole captured texture as WebP, as the snapshot command writes it.
    std::vector<std::uint8_t> texture_webp(int quality = 90) const;

  private:
    struct Connection;
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& connection);
    void handle_line(Connection& connection, const std::string& line);
    bool send_header(Connection& connection);
    void send_frames(Connection& connection, double t);
    std::vector<std::uint8_t> render_window(const bridge::WindowInfo& window, double t,
                                            int quality) const;
    bool reload_panel_file();
    bridge::BridgeHeader header() const;

    SimBridgeConfig config_;
    ScriptedFlight flight_;
    const std::chrono::steady_clock::time_point start_time_;
    int listen_fd_ = -1;
    std::uint16_t bound_port_ = 0;
    std::atomic<bool> running_{false};
    std::thread accept_thread_;

    mutable std::mutex mutex_;  // windows, connections, threads
    std::vector<bridge::WindowInfo> windows_;
    int texture_width_ = 1024;
    int texture_height_ = 768;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

}  // namespace korvane::sim_tool
