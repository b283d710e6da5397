// Network thread only. One WebSocket connection of a client app: the handshake, reading its
// messages one at a time, and a bounded send queue with its own writer. Failures end the
// connection (is_open() turns false); nothing throws out of these calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

namespace asio = boost::asio;

struct SessionLimits {
    // Largest message a client may send; a bigger one ends that client's connection.
    std::size_t max_message_bytes = 4 * 1024 * 1024;
    // Time from TCP accept to a finished WebSocket handshake.
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds ping_interval{20'000};
    std::chrono::milliseconds ping_timeout{45'000};
    // JSON messages waiting for a slow client; beyond this a sender waits (or gives up).
    std::size_t send_queue_limit = 128;
};

using SharedText = std::shared_ptr<const std::string>;

enum class SendOutcome { queued, timed_out, closed };

class ClientSession : public std::enable_shared_from_this<ClientSession> {
  public:
    ClientSession(asio::ip::tcp::socket socket, SessionLimits limits);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Reads the HTTP upgrade and completes the WebSocket handshake; false when the peer does
    // not (plain HTTP gets a 400 answer), or not within the handshake time-out.
    asio::awaitable<bool> accept();

    // Writes one text message before the queue's writer starts: the greeting must reach the
    // client before anything queued.
    asio::awaitable<bool> write_now(const std::string& text);

    // Starts the writer and the keep-alive pings.
    void start();

    // The next message (text or binary), or nothing once the connection has closed.
    asio::awaitable<std::optional<std::string>> read_message();

    // Queues a text message. With a wait limit, a full queue is waited on at most that long
    // (then timed_out and the message is skipped for this client); without one the caller
    // waits until there is room, so replies are never dropped or reordered.
    asio::awaitable<SendOutcome> send_text(
        SharedText text, std::optional<std::chrono::steady_clock::duration> wait_limit);

    void close();
    bool is_open() const;
    // The peer's IPv4 (or IPv6) address as text.
    const std::string& remote_address() const;
    std::size_t queued_messages() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
