// Test helper: a WebSocket client with its own event loop that only runs while the test waits
// on it, so a test can also play a client that stops reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace korvane::test {

class WsTestClient {
  public:
    WsTestClient();
    ~WsTestClient();

    bool connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next message, or nothing on time-out or close.
    std::optional<std::string> next_message(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the server has closed the connection (waits up to `timeout`).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::test
