// Test helper: a UDP socket on 127.0.0.1 (ephemeral port) standing in for X-Plane or the
// bridge plug-in's command port; it reads the server's datagrams back as readable lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

class UdpStandIn {
  public:
    UdpStandIn();
    ~UdpStandIn();
    UdpStandIn(const UdpStandIn&) = delete;
    UdpStandIn& operator=(const UdpStandIn&) = delete;

    std::uint16_t port() const { return port_; }

    // The next datagram as a line: "DREF <path> = <value>", "CMND <path>", "RREF ..." or, for
    // anything else, the raw text. Nothing after `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The raw bytes of the next datagram.
    std::optional<std::string> next_raw(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Every line up to (not including) `marker`; fails the wait (returns what came, plus
    // "<timeout>") when the marker does not arrive.
    std::vector<std::string> until(const std::string& marker);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace korvane::test
