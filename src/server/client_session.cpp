#include "server/client_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <unordered_map>

#include "core/logger.hpp"

namespace korvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A timer that never expires by itself; cancelling it wakes every coroutine waiting on it.
class Signal {
  public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(as_tuple(use_awaitable)); }
    void notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

}  // namespace

struct ClientSession::Impl {
    Impl(asio::ip::tcp::socket socket, SessionLimits l)
        : executor(socket.get_executor()),
          ws(std::move(socket)),
          limits(l),
          writer_wake(executor),
          space_free(executor),
          keepalive_timer(executor) {
        boost::system::error_code ec;
        const auto ep = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
        if (!ec) {
            remote = ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6())
                               .to_string()
                         : ep.address().to_string();
        }
    }

    asio::any_io_executor executor;
    websocket::stream<beast::tcp_stream> ws;
    SessionLimits limits;
    std::string remote;
    beast::flat_buffer read_buffer;

    std::deque<SharedText> queue;

    struct FrameSlot {
        std::shared_ptr<const std::vector<std::uint8_t>> waiting;
        bool writing = false;
    };
    // Window id -> its slot; node-based, so a slot's address survives other windows' inserts.
    std::unordered_map<int, FrameSlot> frame_slots;
    std::deque<int> frame_order;  // windows with a waiting frame, oldest first
    bool last_write_was_frame = false;
    std::size_t frames_dropped = 0;

    Signal writer_wake;
    Signal space_free;
    asio::steady_timer keepalive_timer;

    bool open = false;
    bool closed = false;
    bool ping_wanted = false;
    bool congested = false;  // a timed send to it expired and its queue is still full
    std::optional<Clock::time_point> ping_sent;  // awaiting its pong since then
};

ClientSession::ClientSession(asio::ip::tcp::socket socket, SessionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(socket), limits)) {}

ClientSession::~ClientSession() = default;

asio::awaitable<bool> ClientSession::accept() {
    Impl& s = *impl_;
    auto& tcp = beast::get_lowest_layer(s.ws);
    tcp.expires_after(s.limits.handshake_timeout);
    http::request<http::string_body> request;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [read_ec, read_n] =
        co_await http::async_read(tcp, s.read_buffer, parser, as_tuple(use_awaitable));
    (void)read_n;
    if (read_ec) {
        close();
        co_return false;
    }
    request = parser.release();
    if (!websocket::is_upgrade(request)) {
        http::response<http::string_body> answer{http::status::bad_request, request.version()};
        answer.set(http::field::content_type, "text/plain");
        answer.body() = "This port speaks WebSocket only.\n";
        answer.keep_alive(false);
        answer.prepare_payload();
        co_await http::async_write(tcp, answer, as_tuple(use_awaitable));
        close();
        co_return false;
    }
    tcp.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = s.limits.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // our own pings decide
    timeouts.keep_alive_pings = false;
    s.ws.set_option(timeouts);
    s.ws.read_message_max(s.limits.max_message_bytes);
    // Large binary frames go out as one frame: fragmenting them costs several times the CPU.
    s.ws.auto_fragment(false);
    s.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "KorvaneServer");
    }));
    std::weak_ptr<ClientSession> weak = weak_from_this();
    s.ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) {
            if (auto self = weak.lock()) {
                self->impl_->ping_sent.reset();
            }
        }
    });
    auto [accept_ec] = co_await s.ws.async_accept(request, as_tuple(use_awaitable));
    if (accept_ec) {
        close();
        co_return false;
    }
    s.open = true;
    co_return true;
}

asio::awaitable<bool> ClientSession::write_now(const std::string& text) {
    Impl& s = *impl_;
    if (!s.open) {
        co_return false;
    }
    s.ws.text(true);
    auto [ec, n] = co_await s.ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
    (void)n;
    if (ec) {
        close();
        co_return false;
    }
    co_return true;
}

void ClientSession::start() {
    auto self = shared_from_this();
    // Writer: one write at a time, pings first, then queued messages in order.
    asio::co_spawn(
        impl_->executor,
        [self]() -> asio::awaitable<void> {
            Impl& s = *self->impl_;
            while (!s.closed) {
                if (s.ping_wanted) {
                    s.ping_wanted = false;
                    auto [ec] = co_await s.ws.async_ping({}, as_tuple(use_awaitable));
                    if (ec) {
                        break;
                    }
                    continue;
                }
                const bool frame_waiting = !s.frame_order.empty();
                if (s.queue.empty() && !frame_waiting) {
                    co_await s.writer_wake.wait();
                    continue;
                }
                // Alternate while both wait: frames cannot starve replies, nor replies frames.
                if (frame_waiting && (s.queue.empty() || !s.last_write_was_frame)) {
                    const int window = s.frame_order.front();
                    s.frame_order.pop_front();
                    Impl::FrameSlot& slot = s.frame_slots[window];
                    const auto bytes = std::move(slot.waiting);
                    slot.waiting.reset();
                    slot.writing = true;
                    s.last_write_was_frame = true;
                    s.ws.binary(true);
                    auto [ec, n] = co_await s.ws.async_write(
                        asio::buffer(bytes->data(), bytes->size()), as_tuple(use_awaitable));
                    (void)n;
                    if (ec) {
                        break;
                    }
                    s.frame_slots[window].writing = false;
                    continue;
                }
                s.last_write_was_frame = false;
                SharedText next = s.queue.front();
                s.queue.pop_front();
                s.congested = false;
                s.space_free.notify();
                s.ws.text(true);
                auto [ec, n] =
                    co_await s.ws.async_write(asio::buffer(*next), as_tuple(use_awaitable));
                (void)n;
                if (ec) {
                    break;
                }
            }
            self->close();
        },
        asio::detached);

    // Keep-alive: a ping every interval; no pong within the time-out ends the connection.
    asio::co_spawn(
        impl_->executor,
        [self]() -> asio::awaitable<void> {
            Impl& s = *self->impl_;
            Clock::time_point next_ping = Clock::now() + s.limits.ping_interval;
            while (!s.closed) {
                Clock::time_point wake = next_ping;
                if (s.ping_sent) {
                    wake = std::min(wake, *s.ping_sent + s.limits.ping_timeout);
                }
                s.keepalive_timer.expires_at(wake);
                co_await s.keepalive_timer.async_wait(as_tuple(use_awaitable));
                if (s.closed) {
                    break;
                }
                const auto now = Clock::now();
                if (s.ping_sent && now >= *s.ping_sent + s.limits.ping_timeout) {
                    log_line("[Server] Client {} did not answer a ping for {} s; closing.",
                             s.remote,
                             std::chrono::duration_cast<std::chrono::seconds>(s.limits.ping_timeout)
                                 .count());
                    self->close();
                    break;
                }
                if (now >= next_ping) {
                    next_ping = now + s.limits.ping_interval;
                    if (!s.ping_sent && !s.ping_wanted) {
                        s.ping_wanted = true;
                        // Counts from the request: a ping stuck behind a stalled write times out
                        // too.
                        s.ping_sent = now;
                        s.writer_wake.notify();
                    }
                }
            }
        },
        asio::detached);
}

asio::awaitable<std::optional<std::string>> ClientSession::read_message() {
    Impl& s = *impl_;
    if (!s.open) {
        co_return std::nullopt;
    }
    s.read_buffer.clear();
    auto [ec, n] = co_await s.ws.async_read(s.read_buffer, as_tuple(use_awaitable));
    (void)n;
    if (ec) {
        if (ec == websocket::error::message_too_big) {
            log_line("[Server] Client {} sent a message above {} bytes; closing.", s.remote,
                     s.limits.max_message_bytes);
        }
        close();
        co_return std::nullopt;
    }
    co_return beast::buffers_to_string(s.read_buffer.data());
}

asio::awaitable<SendOutcome> ClientSession::send_text(
    SharedText text, std::optional<std::chrono::steady_clock::duration> wait_limit) {
    auto self = shared_from_this();  // the queue outlives a close during the wait
    Impl& s = *impl_;
    std::optional<asio::steady_timer> deadline;
    if (wait_limit) {
        deadline.emplace(s.executor, *wait_limit);
    }
    while (s.open && !s.closed && s.queue.size() >= s.limits.send_queue_limit) {
        if (!deadline) {
            co_await s.space_free.wait();
            continue;
        }
        // A client that let the last timed send expire and has not taken anything since is
        // skipped at once: waiting again would only slow every broadcast down.
        if (s.congested || deadline->expiry() <= Clock::now()) {
            if (*wait_limit > std::chrono::steady_clock::duration::zero()) {
                s.congested = true;
            }
            co_return SendOutcome::timed_out;
        }
        co_await (s.space_free.wait() || deadline->async_wait(as_tuple(use_awaitable)));
    }
    if (!s.open || s.closed) {
        co_return SendOutcome::closed;
    }
    s.queue.push_back(std::move(text));
    s.writer_wake.notify();
    co_return SendOutcome::queued;
}

FrameOffer ClientSession::offer_frame(const TextureFrame& frame) {
    Impl& s = *impl_;
    if (!s.open || s.closed || !frame.bytes) {
        return FrameOffer::closed;
    }
    Impl::FrameSlot& slot = s.frame_slots[frame.window_id];
    if (slot.writing) {
        ++s.frames_dropped;
        return FrameOffer::dropped;
    }
    if (slot.waiting) {
        ++s.frames_dropped;
        slot.waiting = frame.bytes;
        return FrameOffer::replaced;
    }
    slot.waiting = frame.bytes;
    s.frame_order.push_back(frame.window_id);
    s.writer_wake.notify();
    return FrameOffer::queued;
}

std::size_t ClientSession::dropped_frames() const {
    return impl_->frames_dropped;
}

void ClientSession::close() {
    Impl& s = *impl_;
    if (s.closed) {
        return;
    }
    s.closed = true;
    s.open = false;
    s.queue.clear();
    s.frame_slots.clear();
    s.frame_order.clear();
    s.writer_wake.notify();
    s.space_free.notify();
    s.keepalive_timer.cancel();
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(s.ws).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

bool ClientSession::is_open() const {
    return impl_->open && !impl_->closed;
}

const std::string& ClientSession::remote_address() const {
    return impl_->remote;
}

std::size_t ClientSession::queued_messages() const {
    return impl_->queue.size();
}

}  // namespace korvane
