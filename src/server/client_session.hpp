// Network thread only. One WebSocket connection of a client app: the handshake, reading its
// messages one at a time, a bounded queue of JSON messages and one slot per texture window,
// all written by one writer. Failures end the connection (is_open() turns false); nothing
// throws out of these calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "texture/texture_frame.hpp"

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

// What became of an offered texture frame.
enum class FrameOffer {
    queued,    // the window's slot was free: it waits for the writer
    replaced,  // it took the place of the window's older frame that was still waiting
    dropped,   // a frame of its window is being written: this one is skipped for this client
    closed,
};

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

    // Texture frames (binary messages). Each window has at most one frame waiting or being
    // written, so a slow client loses frames instead of queueing them and never holds back
    // other clients; a write in progress is never cut short (that would break the stream).
    // JSON messages keep their own queue and order; the writer alternates between the two.
    FrameOffer offer_frame(const TextureFrame& frame);
    // Frames this client lost to a newer one or to a write in progress.
    std::size_t dropped_frames() const;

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
