/*
 * Wraps a bound, non-blocking UDP socket and sends through direct system calls with MSG_DONTWAIT,
 * so a full send buffer makes a send fail at once instead of waiting. The batch send groups
 * datagrams into messages, which the system segments while gso_ is set, and pushes them to each
 * target with sendmmsg. The first hard refusal of a segmented message clears gso_ for every later
 * batch on this socket. The option setters swallow their errors.
 */
#include "core/udp_socket.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane {

UdpSocket::UdpSocket(asio::io_context& loop, const asio::ip::udp::endpoint& bind_to)
    : socket_(loop) {
    socket_.open(bind_to.protocol());
    socket_.bind(bind_to);
    socket_.non_blocking(true);
}

bool UdpSocket::send_to(std::span<const std::byte> data, const asio::ip::udp::endpoint& to) {
    // A short or failed write yields false, and nothing is retried.
    const ssize_t n = ::sendto(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT,
                               to.data(), static_cast<socklen_t>(to.size()));
    return n == static_cast<ssize_t>(data.size());
}

bool UdpSocket::send_to(std::span<const std::byte> head, std::span<const std::byte> body,
                        const asio::ip::udp::endpoint& to) {
    // iovec takes non-const pointers, but sendmsg only reads the buffers.
    std::array<iovec, 2> parts{iovec{const_cast<std::byte*>(head.data()), head.size()},
                               iovec{const_cast<std::byte*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = static_cast<socklen_t>(to.size());
    message.msg_iov = parts.data();
    // An empty body is left out of the gather list, so the datagram is exactly the head.
    message.msg_iovlen = body.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(head.size() + body.size());
}

namespace {

// A GSO send carries at most this many datagrams and stays under the UDP size limit.
constexpr std::size_t GSO_MAX_SEGMENTS = 64;
constexpr std::size_t GSO_MAX_BYTES = 65000;

std::size_t datagram_size(const UdpDatagram& d) {
    return d.head.size() + d.body.size();
}

}  // namespace

std::size_t UdpSocket::send_batch(std::span<const UdpDatagram> datagrams,
                                  std::span<const asio::ip::udp::endpoint> targets) {
    // The system takes at most this many messages per call.
    constexpr std::size_t MAX_PER_CALL = 1024;
    if (datagrams.empty() || targets.empty()) {
        return 0;
    }
    // Two entries per datagram, head then body, so datagram i sits at 2i and 2i+1 and any run is
    // one contiguous slice. parts is not resized after this, so the pointers put into messages
    // stay valid.
    std::vector<iovec> parts;
    parts.reserve(datagrams.size() * 2);
    for (const UdpDatagram& d : datagrams) {
        parts.push_back({const_cast<std::byte*>(d.head.data()), d.head.size()});
        parts.push_back({const_cast<std::byte*>(d.body.data()), d.body.size()});
    }
    // Runs of equal-sized datagrams (the run's last may be shorter) go out as one message that
    // the system cuts into datagrams itself: far less work per datagram than one each. The
    // messages are built once and only their destination changes from target to target.
    struct Message {
        std::size_t first = 0;
        std::size_t count = 0;
        std::size_t segment = 0;  // 0: a plain datagram
    };
    using Control = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;
    // plan, controls and messages are parallel: entry k of each describes the same message.
    std::vector<Message> plan;
    std::vector<Control> controls;
    std::vector<mmsghdr> messages;
    const auto build = [&] {
        plan.clear();
        for (std::size_t i = 0; i < datagrams.size();) {
            const std::size_t size = datagram_size(datagrams[i]);
            std::size_t count = 1;
            std::size_t bytes = size;
            // Example with segmentation on: sizes 1200, 1200, 1200, 800, 1200 give one message of
            // four datagrams with segment 1200, then a plain one. A run of 1200-byte datagrams
            // stops at 54, because a 55th would bring the total to 66000.
            while (gso_ && i + count < datagrams.size() && count < GSO_MAX_SEGMENTS) {
                const std::size_t next = datagram_size(datagrams[i + count]);
                if (next > size || bytes + next > GSO_MAX_BYTES) {
                    break;
                }
                bytes += next;
                ++count;
                if (next < size) {
                    break;  // only the last segment may be shorter
                }
            }
            plan.push_back({i, count, count > 1 ? size : 0});
            i += count;
        }
        // assign rebuilds every entry from zero, so any destination set earlier is wiped and must
        // be written again after each build.
        controls.assign(plan.size(), Control{});
        messages.assign(plan.size(), mmsghdr{});
        for (std::size_t k = 0; k < plan.size(); ++k) {
            msghdr& m = messages[k].msg_hdr;
            m.msg_iov = parts.data() + 2 * plan[k].first;
            m.msg_iovlen = 2 * plan[k].count;
            if (plan[k].segment > 0) {
                // msg_control points into controls[k], which stays in place until the next build.
                m.msg_control = controls[k].data();
                m.msg_controllen = controls[k].size();
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(plan[k].segment);
                // memcpy is used because CMSG_DATA need not be aligned for a uint16_t store.
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
        }
    };
    build();
    std::size_t accepted = 0;
    // Each target gets every message before the next target starts, so counts add up over targets:
    // three datagrams to two targets, all accepted, return 6.
    for (const asio::ip::udp::endpoint& to : targets) {
        for (mmsghdr& message : messages) {
            message.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            message.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        }
        std::size_t next = 0;
        while (next < messages.size()) {
            const std::size_t count = std::min(messages.size() - next, MAX_PER_CALL);
            // sendmmsg may send fewer messages than count, and the loop resumes at the first
            // unsent one.
            const int sent = ::sendmmsg(socket_.native_handle(), messages.data() + next,
                                        static_cast<unsigned int>(count), MSG_DONTWAIT);
            if (sent > 0) {
                for (std::size_t k = next; k < next + static_cast<std::size_t>(sent); ++k) {
                    // A segmented message counts as every datagram of its run.
                    accepted += plan[k].count;
                }
                next += static_cast<std::size_t>(sent);
                continue;
            }
            // Reached when the message at next was not sent. ENOBUFS and the would-block codes are
            // treated as a full buffer, not as a refusal of segmentation.
            if (plan[next].segment > 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                errno != ENOBUFS) {
                // The system cannot cut datagrams itself: one per message from now on, going
                // on from the first datagram of the refused message.
                const std::size_t resume = plan[next].first;
                // After the rebuild each message holds one datagram, so the message index equals
                // the datagram index and resume can serve directly as next.
                gso_ = false;
                build();
                for (mmsghdr& message : messages) {
                    message.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
                    message.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
                }
                next = resume;
                continue;
            }
            // A segmented message skipped here drops its whole run.
            ++next;  // refused (a full buffer): skip it, as a single send would
        }
    }
    return accepted;
}

bool UdpSocket::send_to(std::string_view text, const asio::ip::udp::endpoint& to) {
    return send_to(std::as_bytes(std::span(text.data(), text.size())), to);
}

std::size_t UdpSocket::request_send_buffer(std::size_t bytes) {
    boost::system::error_code ec;
    // A failed set is ignored. The result is whatever the system then reports, or 0 when reading
    // it back fails.
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
    asio::socket_base::send_buffer_size granted;
    socket_.get_option(granted, ec);
    return ec ? 0 : static_cast<std::size_t>(granted.value());
}

void UdpSocket::enable_broadcast() {
    boost::system::error_code ec;
    // Errors are dropped, so a caller cannot tell whether broadcast was enabled.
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
