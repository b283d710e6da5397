// Test helper: a bridge plug-in stand-in on an ephemeral loopback port whose every byte the test
// writes itself, so broken streams can be produced exactly. One connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texture/bridge_stream.hpp"

namespace korvane::test {

// Owns one listening socket for its whole life and at most one accepted connection in fd_; accept
// replaces that connection, and every send and read works on the current one.
class FakeBridge {
  public:
    // Binding port 0 lets the kernel choose a free loopback port, which getsockname then reads
    // back; with the backlog of 4 a receiver can connect before accept is called.
    FakeBridge() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname reports the port in network byte order; port_ keeps it in host order.
        port_ = ntohs(addr.sin_port);
    }
    ~FakeBridge() {
        // The accepted connection is closed before the listening socket.
        drop();
        ::close(listen_fd_);
    }
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    std::uint16_t port() const { return port_; }
    // Counts only successful accepts, so a test can tell how often the receiver connected.
    int accepted() const { return accepted_; }

    // Waits for the next connection; false on time-out.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Closing the previous connection first keeps to one connection at a time.
        drop();
        pollfd pfd{listen_fd_, POLLIN, 0};
        // Zero means time-out and a negative value a poll error; both return false with fd_ left
        // at -1 by drop.
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ >= 0) {
            ++accepted_;
        }
        // Bytes left over from the previous connection must not be read as lines of the new one.
        received_.clear();
        return fd_ >= 0;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop resends the rest; MSG_NOSIGNAL
            // turns a write to a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool send_header(const bridge::BridgeHeader& header) {
        // The header travels as one JSON text ended by a line feed.
        return send(bridge::header_to_json(header).dump() + "\n");
    }
    static std::string packet(std::uint32_t id, std::string_view payload) {
        const auto head =
            bridge::encode_packet_header(id, static_cast<std::uint32_t>(payload.size()));
        // The binary header built from the id and the payload length comes first, followed by the
        // payload bytes unchanged.
        return std::string(reinterpret_cast<const char*>(head.data()), head.size()) +
               std::string(payload);
    }

    // The next command line from the receiver, without its line feed; empty optional when
    // none arrives in time or the connection closed.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // One deadline covers the whole call, so several partial reads cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered lines are returned before any wait, since one recv can carry several lines;
            // the rest stays in received_ for later calls.
            if (const auto lf = received_.find('\n'); lf != std::string::npos) {
                std::string line = received_.substr(0, lf);
                received_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the receiver closed the connection, a negative value a read error.
            if (n <= 0) {
                return std::nullopt;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until `expected` arrives; false when it does not.
    bool expect_line(const std::string& expected) {
        // Lines that differ are thrown away; each read has its own five-second time-out, so the
        // search ends only on a match, a silent read or a closed connection.
        while (const auto line = read_line()) {
            if (*line == expected) {
                return true;
            }
        }
        return false;
    }

    // True when the receiver closed the connection (reads end) within the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            // Each poll waits at most 50 ms so the deadline is rechecked; data that arrives is
            // read and discarded, and only a read of zero or an error counts as closed.
            if (::poll(&pfd, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) {
                return true;
            }
        }
        return false;
    }

    void drop() {
        // A second call finds fd_ at -1 and does nothing.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    // Bytes received after the last returned line feed, kept across read_line calls.
    std::string received_;
};

}  // namespace korvane::test
