#include "support/udp_stand_in.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <stdexcept>

#include "sim/xplane_packets.hpp"

namespace korvane::test {

UdpStandIn::UdpStandIn() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port,
    // which getsockname then reads back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    port_ = ntohs(addr.sin_port);
}

UdpStandIn::~UdpStandIn() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::string> UdpStandIn::next_raw(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    // 65536 bytes holds any UDP datagram, so recv never truncates; the string is then cut down to
    // the received length.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<std::string> UdpStandIn::next(std::chrono::milliseconds timeout) {
    const auto raw = next_raw(timeout);
    if (!raw) {
        return std::nullopt;
    }
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(raw->data()),
                                           raw->size());
    if (const auto dref = decode_dref_write(bytes)) {
        return fmt::format("DREF {} = {}", dref->path, dref->value);
    }
    if (const auto cmnd = decode_cmnd(bytes)) {
        return "CMND " + *cmnd;
    }
    return *raw;
}

std::vector<std::string> UdpStandIn::until(const std::string& marker) {
    std::vector<std::string> lines;
    // Each wait uses next's default five-second time-out, so a missing marker ends the loop after
    // five seconds pass with no datagram.
    for (;;) {
        const auto line = next();
        if (!line) {
            lines.push_back("<timeout>");
            return lines;
        }
        if (*line == marker) {
            return lines;
        }
        lines.push_back(*line);
    }
}

}  // namespace korvane::test
