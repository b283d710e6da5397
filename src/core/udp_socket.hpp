// Network thread receives; any thread may send (sends go straight to the system call, which
// is safe from several threads). Send failures return false; nothing throws after creation.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <span>
#include <string>

namespace korvane {

namespace asio = boost::asio;

// One datagram gathered from a header and a body (neither is copied).
struct UdpDatagram {
    std::span<const std::byte> head;
    std::span<const std::byte> body;
};

class UdpSocket {
  public:
    // Throws boost::system::system_error when the socket cannot be opened or bound.
    UdpSocket(asio::io_context& loop, const asio::ip::udp::endpoint& bind_to);

    bool send_to(std::span<const std::byte> data, const asio::ip::udp::endpoint& to);
    bool send_to(std::string_view text, const asio::ip::udp::endpoint& to);
    // One datagram gathered from a header and a body, so the body is sent without a copy.
    bool send_to(std::span<const std::byte> head, std::span<const std::byte> body,
                 const asio::ip::udp::endpoint& to);

    // Sends the datagrams in order to each target in turn, many per system call. A datagram
    // the system refuses is skipped and the rest still go out. Returns how many were accepted
    // (over all targets).
    std::size_t send_batch(std::span<const UdpDatagram> datagrams,
                           std::span<const asio::ip::udp::endpoint> targets);

    // The send buffer the system granted after asking for `bytes`.
    std::size_t request_send_buffer(std::size_t bytes);
    void enable_broadcast();

    asio::ip::udp::socket& socket() { return socket_; }
    asio::ip::udp::endpoint local_endpoint() const;
    void close();

  private:
    asio::ip::udp::socket socket_;
    // Whether the system cuts batched datagrams itself (segmentation offload); turned off for
    // good on the first refusal.
    std::atomic<bool> gso_{true};
};

}  // namespace korvane
