/*
 * Wraps a Beast WebSocket stream over TCP in an Impl whose io_context runs only inside run_until,
 * so nothing is read while the test is not waiting. Once connect succeeds, read_next keeps one
 * asynchronous read outstanding and queues each message it receives. next_message and wait_closed
 * drive the loop until their condition holds or the time-out passes. Sends are synchronous and
 * ignore their errors.
 */
#include "support/ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsTestClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> messages;
    bool closed = false;
    bool reading = false;

    // Each completed read starts the next one, so exactly one read is pending until the first
    // error, which marks the connection closed.
    void read_next() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                closed = true;
                return;
            }
            messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            read_next();
        });
    }

    template <class Done>
    void run_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // run_one_until leaves the context stopped once it runs out of work, and a stopped context
        // runs nothing until restart is called. Restarting here and inside the loop keeps later
        // waits working.
        ioc.restart();
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ioc.run_one_until(deadline);
            if (ioc.stopped()) {
                ioc.restart();
                if (!done()) {
                    ioc.poll();
                }
            }
        }
    }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() = default;

bool WsTestClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    bool done = false;
    bool ok = false;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(s.ws).async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            done = true;
            return;
        }
        s.ws.async_handshake("127.0.0.1", "/", [&](beast::error_code hec) {
            ok = !hec;
            done = true;
        });
    });
    s.run_until([&] { return done; }, timeout);
    if (ok) {
        // With auto-fragmentation off, each write goes out as a single frame.
        s.ws.auto_fragment(false);
        s.read_next();
    }
    return ok;
}

void WsTestClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    beast::error_code ec;
    impl_->ws.write(asio::buffer(text), ec);
}

void WsTestClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    beast::error_code ec;
    impl_->ws.write(asio::buffer(bytes), ec);
}

std::optional<std::string> WsTestClient::next_message(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    // Messages already queued are still returned after the connection closed; only an empty queue
    // gives nothing.
    s.run_until([&] { return !s.messages.empty() || s.closed; }, timeout);
    if (s.messages.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(s.messages.front());
    s.messages.pop_front();
    return message;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    s.run_until([&] { return s.closed; }, timeout);
    return s.closed;
}

void WsTestClient::close() {
    beast::error_code ec;
    // Closes the TCP socket directly, without a WebSocket closing handshake, and marks the client
    // closed at once.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->closed = true;
}

}  // namespace korvane::test
