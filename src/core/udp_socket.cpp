#include "core/udp_socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/socket_base.hpp>

namespace korvane {

UdpSocket::UdpSocket(asio::io_context& loop, const asio::ip::udp::endpoint& bind_to)
    : socket_(loop) {
    socket_.open(bind_to.protocol());
    socket_.bind(bind_to);
    socket_.non_blocking(true);
}

bool UdpSocket::send_to(std::span<const std::byte> data, const asio::ip::udp::endpoint& to) {
    const ssize_t n = ::sendto(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT,
                               to.data(), static_cast<socklen_t>(to.size()));
    return n == static_cast<ssize_t>(data.size());
}

bool UdpSocket::send_to(std::span<const std::byte> head, std::span<const std::byte> body,
                        const asio::ip::udp::endpoint& to) {
    std::array<iovec, 2> parts{iovec{const_cast<std::byte*>(head.data()), head.size()},
                               iovec{const_cast<std::byte*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = static_cast<socklen_t>(to.size());
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(head.size() + body.size());
}

bool UdpSocket::send_to(std::string_view text, const asio::ip::udp::endpoint& to) {
    return send_to(std::as_bytes(std::span(text.data(), text.size())), to);
}

std::size_t UdpSocket::request_send_buffer(std::size_t bytes) {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
    asio::socket_base::send_buffer_size granted;
    socket_.get_option(granted, ec);
    return ec ? 0 : static_cast<std::size_t>(granted.value());
}

void UdpSocket::enable_broadcast() {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::broadcast(true), ec);
}

asio::ip::udp::endpoint UdpSocket::local_endpoint() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
}

void UdpSocket::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

}  // namespace korvane
