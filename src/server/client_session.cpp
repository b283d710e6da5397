/*
 * Serves one WebSocket client: accept() reads the HTTP upgrade through Beast under a deadline,
 * then takes the plain TCP socket, over which frames are built and parsed by hand. start() spawns
 * two detached coroutines that share the session's Impl: a writer that gathers control frames,
 * queued text and each window's latest frame into single writes, and a keep-alive that requests
 * pings and closes when no pong comes. read_message() parses and unmasks client frames, answers
 * pings and close frames, and returns each whole data message. send_text() and offer_frame() feed
 * the writer, and close() ends everything once, waking every waiter. Each operation first checks
 * `open`, which only a successful accept() sets.
 */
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
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/logger.hpp"
#include "core/text_util.hpp"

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
    // The expiry is the end of time, so a wait returns only when notify() cancels it; as_tuple
    // turns the cancellation into a returned value instead of an exception.
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(as_tuple(use_awaitable)); }
    // Wakes only coroutines already waiting; a notify with nobody waiting is not remembered, so
    // every waiter checks its condition again in a loop.
    void notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

enum Opcode : std::uint8_t {
    OP_CONTINUATION = 0x0,
    OP_TEXT = 0x1,
    OP_BINARY = 0x2,
    OP_CLOSE = 0x8,
    OP_PING = 0x9,
    OP_PONG = 0xA,
};

// Close codes sent back when the client breaks the protocol.
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_INVALID_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

// Server frames are never masked; the header is at most 10 bytes.
struct FrameHeader {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t size = 0;

    // The length takes 1, 3 or 9 bytes after the first byte: 100 gives {0x81, 100}, size 2; 300
    // gives {0x81, 126, 0x01, 0x2C}, size 4; 70000 gives 127 followed by eight big-endian bytes,
    // size 10.
    FrameHeader(std::uint8_t opcode, std::size_t length) {
        bytes[0] = static_cast<std::uint8_t>(0x80 | opcode);  // always the final frame
        if (length < 126) {
            bytes[1] = static_cast<std::uint8_t>(length);
            size = 2;
        } else if (length <= 0xFFFF) {
            bytes[1] = 126;
            bytes[2] = static_cast<std::uint8_t>(length >> 8);
            bytes[3] = static_cast<std::uint8_t>(length);
            size = 4;
        } else {
            bytes[1] = 127;
            for (int i = 0; i < 8; ++i) {
                bytes[2 + i] =
                    static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * (7 - i)));
            }
            size = 10;
        }
    }
    // The buffer points into this object's own array, so it stays valid only while the header
    // keeps its address.
    asio::const_buffer buffer() const { return {bytes.data(), size}; }
};

// Buffers handed to one write_some call: the system takes at most this many at once.
constexpr std::size_t MAX_BUFFERS_PER_WRITE = 64;
// Text messages gathered into one write, so a long queue still yields to frames and pings.
constexpr std::size_t MAX_TEXTS_PER_WRITE = 32;
// Starting size of the read buffer, which read_message() grows whenever one frame needs more room.
constexpr std::size_t INITIAL_READ_BUFFER = 16 * 1024;

}  // namespace

// After the handshake the connection speaks WebSocket framing itself, over the plain socket:
// each write gathers every message that waits (control frames, queued JSON, the windows'
// frames) into one system call of whole messages, where a general stream would split large
// messages into many small writes. The peer's frames are read and checked here too.
struct ClientSession::Impl {
    Impl(asio::ip::tcp::socket accepted, SessionLimits l)
        : executor(accepted.get_executor()),
          handshake(std::in_place, std::move(accepted)),
          socket(executor),
          limits(l),
          writer_wake(executor),
          space_free(executor),
          write_finished(executor),
          keepalive_timer(executor) {
        boost::system::error_code ec;
        const auto ep = beast::get_lowest_layer(*handshake).socket().remote_endpoint(ec);
        if (!ec) {
            remote = ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6())
                               .to_string()
                         : ep.address().to_string();
        }
    }

    asio::any_io_executor executor;
    // Only until the handshake is done; then `socket` carries the connection.
    std::optional<websocket::stream<beast::tcp_stream>> handshake;
    // Created unopened; it receives the handshake stream's socket once accept() succeeds.
    asio::ip::tcp::socket socket;
    SessionLimits limits;
    std::string remote;

    // Reader: bytes received and not yet parsed are in_[in_begin, in_end).
    std::vector<std::uint8_t> in;
    // Both indices go back to zero whenever every received byte has been parsed.
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    std::string message;  // the data message being assembled from its frames
    // True from a data frame without FIN until the continuation frame that carries FIN.
    bool in_message = false;
    bool message_text = false;

    // Text messages waiting for the writer; send_text() keeps their number at the limit.
    std::deque<SharedText> queue;

    // `waiting` holds at most the latest frame not yet taken; `writing` is true while a taken
    // frame is in the write in flight, and offers made then are refused.
    struct FrameSlot {
        std::shared_ptr<const std::vector<std::uint8_t>> waiting;
        bool writing = false;
    };
    // Window id -> its slot; node-based, so a slot's address survives other windows' inserts.
    std::unordered_map<int, FrameSlot> frame_slots;
    // Each window appears here at most once, since offer_frame() pushes only when the slot had no
    // waiting frame.
    std::deque<int> frame_order;  // windows with a waiting frame, oldest first
    // Counts frames refused while the window's previous frame was being written and waiting frames
    // replaced by newer ones.
    std::size_t frames_dropped = 0;

    Signal writer_wake;
    Signal space_free;
    Signal write_finished;  // the writer has ended: after a close reply, or on failure
    asio::steady_timer keepalive_timer;

    bool open = false;
    bool closed = false;
    // Tells end_with whether a close frame can still go out before the connection ends.
    bool writer_running = false;
    bool ping_wanted = false;
    std::optional<std::string> pong_wanted;    // the latest ping's payload, to echo
    std::optional<std::uint16_t> close_reply;  // a close frame to send, then end
    bool congested = false;  // a timed send to it expired and its queue is still full
    std::optional<Clock::time_point> ping_sent;  // awaiting its pong since then

    // Writes every buffer completely; false when the connection failed.
    asio::awaitable<bool> write_all(std::vector<asio::const_buffer>& buffers) {
        // `first` is the first buffer not yet fully written. The buffers are sent in slices of at
        // most 64, and a partial write advances the vector in place: with buffers of 2 and 100
        // bytes and n = 50, the header is skipped (48 left) and the payload buffer moves forward
        // 48 bytes, leaving 52.
        std::size_t first = 0;
        while (first < buffers.size()) {
            const std::size_t count = std::min(buffers.size() - first, MAX_BUFFERS_PER_WRITE);
            const std::span<const asio::const_buffer> part(buffers.data() + first, count);
            auto [ec, n] = co_await socket.async_write_some(part, as_tuple(use_awaitable));
            if (ec) {
                co_return false;
            }
            while (first < buffers.size() && n >= buffers[first].size()) {
                n -= buffers[first].size();
                ++first;
            }
            if (n > 0) {
                buffers[first] += n;
            }
        }
        co_return true;
    }

    // Starts a close: the writer sends the close frame with this code, then ends.
    void fail(std::uint16_t code) {
        // The first fault's code is kept; later faults only wake the writer again.
        if (!close_reply) {
            close_reply = code;
        }
        writer_wake.notify();
    }
};

ClientSession::ClientSession(asio::ip::tcp::socket socket, SessionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(socket), limits)) {}

ClientSession::~ClientSession() = default;

asio::awaitable<bool> ClientSession::accept() {
    Impl& s = *impl_;
    auto& ws = *s.handshake;
    auto& tcp = beast::get_lowest_layer(ws);
    // One deadline covers reading the request and answering a non-upgrade request.
    tcp.expires_after(s.limits.handshake_timeout);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Caps the request's header and body so a client cannot make the server buffer without bound.
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [read_ec, read_n] =
        co_await http::async_read(tcp, buffer, parser, as_tuple(use_awaitable));
    (void)read_n;
    if (read_ec) {
        close();
        co_return false;
    }
    http::request<http::string_body> request = parser.release();
    // A plain HTTP request gets a 400 text reply and the connection is closed; whether that write
    // succeeded does not change the outcome.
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
    // Beast's idle timeout and pings are turned off because, after the handshake, start() runs its
    // own keep-alive over the raw socket.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = s.limits.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "KorvaneServer");
    }));
    // The request that was already read is handed over, so Beast does not read it a second time.
    auto [accept_ec] = co_await ws.async_accept(request, as_tuple(use_awaitable));
    // close() may have run while the handshake was awaited, and then the session must not open.
    if (accept_ec || s.closed) {
        close();
        co_return false;
    }
    tcp.expires_never();
    // From here the Beast stream is gone and every read and write uses `socket` directly.
    s.socket = tcp.release_socket();
    s.handshake.reset();
    // Whatever the client sent right behind its request is the start of its first frame.
    const auto early = buffer.cdata();
    // The buffer is at least 16 KiB, or larger when more bytes arrived early.
    s.in.resize(std::max(INITIAL_READ_BUFFER, early.size()));
    std::memcpy(s.in.data(), early.data(), early.size());
    s.in_end = early.size();
    s.open = true;
    co_return true;
}

// Writes one text frame straight to the socket, bypassing the queue; a failed write closes the
// session.
asio::awaitable<bool> ClientSession::write_now(const std::string& text) {
    Impl& s = *impl_;
    if (!s.open || s.closed) {
        co_return false;
    }
    const FrameHeader header(OP_TEXT, text.size());
    std::vector<asio::const_buffer> buffers{header.buffer(), asio::buffer(text)};
    if (!co_await s.write_all(buffers)) {
        close();
        co_return false;
    }
    co_return true;
}

void ClientSession::start() {
    // The session must be owned by a shared_ptr; both coroutines hold `self`, so Impl lives until
    // they finish.
    auto self = shared_from_this();
    // Set before spawning so end_with sees a running writer even before the coroutine first runs.
    impl_->writer_running = true;
    // Writer: one write at a time, each gathering everything that waits: control frames
    // first, then queued JSON in order, then the waiting frame of each window.
    asio::co_spawn(
        impl_->executor,
        [self]() -> asio::awaitable<void> {
            Impl& s = *self->impl_;
            struct Part {
                FrameHeader header;
                asio::const_buffer payload;
            };
            std::vector<Part> parts;
            std::vector<asio::const_buffer> buffers;
            std::vector<SharedText> texts;
            std::vector<std::pair<int, std::shared_ptr<const std::vector<std::uint8_t>>>> frames;
            std::string pong_payload;
            std::array<std::uint8_t, 2> close_payload{};
            while (!s.closed) {
                parts.clear();
                buffers.clear();
                texts.clear();
                frames.clear();
                // While closing, only the close frame goes out; queued text and frames are not
                // sent.
                const bool closing = s.close_reply.has_value();
                if (closing) {
                    // The code goes out big-endian: 1009 becomes {0x03, 0xF1}.
                    close_payload = {static_cast<std::uint8_t>(*s.close_reply >> 8),
                                     static_cast<std::uint8_t>(*s.close_reply & 0xFF)};
                    parts.push_back(
                        {FrameHeader(OP_CLOSE, close_payload.size()), asio::buffer(close_payload)});
                } else {
                    if (s.pong_wanted) {
                        // Moved into a local that lives across the write; only the latest ping's
                        // payload is ever echoed.
                        pong_payload = std::move(*s.pong_wanted);
                        s.pong_wanted.reset();
                        parts.push_back({FrameHeader(OP_PONG, pong_payload.size()),
                                         asio::buffer(pong_payload)});
                    }
                    if (s.ping_wanted) {
                        s.ping_wanted = false;
                        parts.push_back({FrameHeader(OP_PING, 0), {}});
                    }
                    // At most 32 texts per write; the rest wait for the next round, so pings and
                    // frames are not held up behind a long queue.
                    while (!s.queue.empty() && texts.size() < MAX_TEXTS_PER_WRITE) {
                        texts.push_back(std::move(s.queue.front()));
                        s.queue.pop_front();
                        parts.push_back({FrameHeader(OP_TEXT, texts.back()->size()),
                                         asio::buffer(*texts.back())});
                    }
                    // Space was freed, so senders blocked in send_text() wake, and the client
                    // stops counting as congested.
                    if (!texts.empty()) {
                        s.congested = false;
                        s.space_free.notify();
                    }
                    while (!s.frame_order.empty()) {
                        const int window = s.frame_order.front();
                        s.frame_order.pop_front();
                        Impl::FrameSlot& slot = s.frame_slots[window];
                        slot.writing = true;
                        // The moved pointer keeps the frame's bytes alive until the write ends,
                        // whatever offer_frame() does meanwhile.
                        frames.emplace_back(window, std::move(slot.waiting));
                        slot.waiting.reset();
                        parts.push_back({FrameHeader(OP_BINARY, frames.back().second->size()),
                                         asio::buffer(*frames.back().second)});
                    }
                }
                // Nothing waits to be sent: sleep until notified, then check `closed` again.
                if (parts.empty()) {
                    co_await s.writer_wake.wait();
                    continue;
                }
                // Every part is in place now, so the headers' addresses stay put.
                for (const Part& part : parts) {
                    buffers.push_back(part.header.buffer());
                    if (part.payload.size() > 0) {
                        buffers.push_back(part.payload);
                    }
                }
                const bool written = co_await s.write_all(buffers);
                // The writer ends after the close frame is written, or after any failed write.
                if (!written || closing) {
                    break;
                }
                // Frees each written window's slot, so offer_frame() accepts its frames again.
                for (const auto& frame : frames) {
                    s.frame_slots[frame.first].writing = false;
                }
            }
            // close() notifies write_finished, which ends end_with's wait for the close frame.
            s.writer_running = false;
            self->close();
        },
        asio::detached);

    // Keep-alive: a ping every interval; no pong within the time-out ends the connection.
    asio::co_spawn(
        impl_->executor,
        [self]() -> asio::awaitable<void> {
            Impl& s = *self->impl_;
            // The first ping is requested one interval after start().
            Clock::time_point next_ping = Clock::now() + s.limits.ping_interval;
            while (!s.closed) {
                // Wakes at the earlier of the next ping time and the pending ping's deadline: with
                // a 30 s interval and a 10 s timeout, a ping requested at 30 s makes it wake at 40
                // s; if the pong came in, it then sleeps until 60 s.
                Clock::time_point wake = next_ping;
                if (s.ping_sent) {
                    wake = std::min(wake, *s.ping_sent + s.limits.ping_timeout);
                }
                s.keepalive_timer.expires_at(wake);
                co_await s.keepalive_timer.async_wait(as_tuple(use_awaitable));
                // close() cancels this timer, so a wake may mean the session has ended.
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
                    // No new ping is requested while one still waits for its pong or has not yet
                    // been written.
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

// Returns the next complete data message, or nullopt once the connection has ended; control frames
// are handled here and never returned.
asio::awaitable<std::optional<std::string>> ClientSession::read_message() {
    // Keeps the session alive across the awaits below, even if its owner lets go during one.
    auto self = shared_from_this();
    Impl& s = *impl_;
    // Ends the connection after a protocol fault: the close frame goes out first when the
    // writer runs (bounded, as a stalled client may never take it).
    const auto end_with = [&s, this](std::uint16_t code) -> asio::awaitable<void> {
        if (s.writer_running && !s.closed) {
            s.fail(code);
            asio::steady_timer bound(s.executor, std::chrono::seconds(1));
            co_await (s.write_finished.wait() || bound.async_wait(as_tuple(use_awaitable)));
        }
        close();
    };
    while (s.open && !s.closed) {
        // Parse one frame from what has arrived.
        const std::size_t available = s.in_end - s.in_begin;
        const std::uint8_t* b = s.in.data() + s.in_begin;
        // `need` is the number of bytes, counted from in_begin, required before the frame can go
        // on to be parsed; two header bytes come first.
        std::size_t need = 2;
        if (available >= 2) {
            const std::uint8_t opcode = b[0] & 0x0F;
            const bool fin = (b[0] & 0x80) != 0;
            const std::uint8_t length7 = b[1] & 0x7F;
            // No extension was agreed, so reserved bits are faults; clients must mask.
            if ((b[0] & 0x70) != 0 || (b[1] & 0x80) == 0) {
                co_await end_with(CLOSE_PROTOCOL_ERROR);
                break;
            }
            // A 7-bit length of 126 adds 2 length bytes and 127 adds 8; with the 4-byte mask key,
            // a 126 header needs 2 + 2 + 4 = 8 bytes.
            const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
            need = 2 + extended + 4;
            if (available >= need) {
                std::uint64_t length = length7;
                if (extended > 0) {
                    length = 0;
                    for (std::size_t i = 0; i < extended; ++i) {
                        length = (length << 8) | b[2 + i];
                    }
                }
                const bool control = (opcode & 0x8) != 0;
                // Control frames must be final and carry at most 125 bytes.
                if (control && (!fin || length > 125)) {
                    co_await end_with(CLOSE_PROTOCOL_ERROR);
                    break;
                }
                // The limit covers the message gathered so far plus this frame: with a 1 MiB limit
                // and 900 KiB already gathered, a 200 KiB continuation is refused. Control frames
                // do not count.
                if (!control && length > s.limits.max_message_bytes - s.message.size()) {
                    log_line("[Server] Client {} sent a message above {} bytes; closing.", s.remote,
                             s.limits.max_message_bytes);
                    co_await end_with(CLOSE_TOO_BIG);
                    break;
                }
                // The header ends with the 4-byte mask key, so the key sits right before the
                // payload.
                const std::size_t head = need;
                need = head + static_cast<std::size_t>(length);
                if (available >= need) {
                    std::array<std::uint8_t, 4> mask{};
                    std::memcpy(mask.data(), b + head - 4, 4);
                    std::string payload(reinterpret_cast<const char*>(b + head),
                                        static_cast<std::size_t>(length));
                    // Unmasks by XOR with the key byte at position i mod 4.
                    for (std::size_t i = 0; i < payload.size(); ++i) {
                        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
                    }
                    // The frame is consumed before it is acted on, so a later fault or return
                    // leaves no bytes of it behind.
                    s.in_begin += need;
                    if (s.in_begin == s.in_end) {
                        s.in_begin = s.in_end = 0;
                    }
                    switch (opcode) {
                        case OP_PING:
                            // Only the latest ping is answered, and parsing goes on without
                            // returning to the caller.
                            s.pong_wanted = std::move(payload);
                            s.writer_wake.notify();
                            continue;
                        case OP_PONG:
                            // Any pong clears the pending ping, whatever its payload.
                            s.ping_sent.reset();
                            continue;
                        case OP_CLOSE: {
                            // Without a code in the payload, 1000 is echoed; otherwise the
                            // client's own code is sent back.
                            std::uint16_t code = 1000;
                            if (payload.size() >= 2) {
                                code = static_cast<std::uint16_t>(
                                    (static_cast<std::uint8_t>(payload[0]) << 8) |
                                    static_cast<std::uint8_t>(payload[1]));
                            }
                            co_await end_with(code);
                            co_return std::nullopt;
                        }
                        case OP_TEXT:
                        case OP_BINARY:
                            // A new data frame while a fragmented message is unfinished breaks the
                            // framing.
                            if (s.in_message) {
                                co_await end_with(CLOSE_PROTOCOL_ERROR);
                                co_return std::nullopt;
                            }
                            s.in_message = true;
                            s.message_text = opcode == OP_TEXT;
                            s.message = std::move(payload);
                            break;
                        case OP_CONTINUATION:
                            if (!s.in_message) {
                                co_await end_with(CLOSE_PROTOCOL_ERROR);
                                co_return std::nullopt;
                            }
                            s.message += payload;
                            break;
                        default:
                            co_await end_with(CLOSE_PROTOCOL_ERROR);
                            co_return std::nullopt;
                    }
                    // Not the final frame: keep reading continuations.
                    if (!fin) {
                        continue;
                    }
                    s.in_message = false;
                    // UTF-8 is checked only on the whole message, since a character may be split
                    // across frames.
                    if (s.message_text && !is_valid_utf8(s.message)) {
                        co_await end_with(CLOSE_INVALID_PAYLOAD);
                        break;
                    }
                    // Leaves `message` empty for the next message.
                    co_return std::exchange(s.message, std::string());
                }
            }
        }
        // More bytes are needed: make room for the whole frame, then read.
        if (s.in_begin > 0 && s.in_begin + need > s.in.size()) {
            std::memmove(s.in.data(), s.in.data() + s.in_begin, available);
            s.in_begin = 0;
            s.in_end = available;
        }
        // Grows the buffer so the whole frame fits: a frame that needs 40000 bytes at in_begin 0
        // in a 16 KiB buffer makes it 40000 bytes.
        if (s.in_begin + need > s.in.size()) {
            s.in.resize(s.in_begin + need);
        }
        auto [ec, n] = co_await s.socket.async_read_some(
            asio::buffer(s.in.data() + s.in_end, s.in.size() - s.in_end), as_tuple(use_awaitable));
        // A read error, end of stream included, ends the session.
        if (ec) {
            break;
        }
        s.in_end += n;
    }
    close();
    co_return std::nullopt;
}

// Queues a text message for the writer, waiting for room when the queue is full: forever without a
// limit, otherwise at most `wait_limit` in total.
asio::awaitable<SendOutcome> ClientSession::send_text(
    SharedText text, std::optional<std::chrono::steady_clock::duration> wait_limit) {
    auto self = shared_from_this();  // the queue outlives a close during the wait
    Impl& s = *impl_;
    std::optional<asio::steady_timer> deadline;
    // One timer for the whole call, so repeated wakes cannot stretch the wait past the limit.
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
        // Wakes on freed space or on the deadline, then checks the queue again.
        co_await (s.space_free.wait() || deadline->async_wait(as_tuple(use_awaitable)));
    }
    // The session may have closed while this call waited.
    if (!s.open || s.closed) {
        co_return SendOutcome::closed;
    }
    s.queue.push_back(std::move(text));
    s.writer_wake.notify();
    co_return SendOutcome::queued;
}

// Keeps only the latest frame per window: queued when the window had none waiting, replaced when
// an older one still waited, dropped while the window's previous frame is being written, and
// closed when the session is closed or the frame has no bytes.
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
    // The window is already in frame_order, so only the bytes change and the writer needs no new
    // wake.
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

// Runs at most once: it drops everything unsent, wakes the writer, blocked senders, end_with and
// the keep-alive, then shuts the socket, ignoring errors.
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
    s.write_finished.notify();
    s.keepalive_timer.cancel();
    boost::system::error_code ec;
    // Before the handshake ends, the connection still lives inside the Beast stream.
    auto& socket = s.handshake ? beast::get_lowest_layer(*s.handshake).socket() : s.socket;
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
