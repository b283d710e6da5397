// The WebSocket framing of client connections, byte by byte: fragments, control frames in
// between, the close handshake, and every kind of broken frame a client might send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "server/client_session.hpp"
#include "support/server_harness.hpp"

namespace korvane {
namespace {

using nlohmann::json;
using test::ServerHarness;
using namespace std::chrono_literals;

struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// A client that writes frames exactly as given, so it can break every rule.
class FrameClient {
  public:
    // Connects to the loopback port and sends the upgrade request. A failed connect, or a
    // connection that ends before the header's blank line, leaves upgraded_ false, so every test
    // checks upgraded() first.
    explicit FrameClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A 5 s receive timeout bounds every recv, so fill(), next() and ended() return instead of
        // hanging when the server stays silent.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return;
        }
        send_raw(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) {
                return;
            }
        }
        const auto end = buffer_.find("\r\n\r\n");
        // Only a 101 status line counts as upgraded. Bytes read after the blank line stay in
        // buffer_, because the server may send its first frames in the same read.
        upgraded_ = buffer_.starts_with("HTTP/1.1 101");
        buffer_.erase(0, end + 4);
    }
    ~FrameClient() { ::close(fd_); }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool upgraded() const { return upgraded_; }

    // One frame; `length` overrides the declared payload length.
    static std::string frame(std::uint8_t first_byte, const std::string& payload,
                             bool masked = true, std::optional<std::uint64_t> length = {}) {
        // The first byte goes out untouched, so callers set FIN (0x80), the reserved bits and the
        // opcode themselves. A declared length above 125 picks the 16-bit form: 300 gives 126,
        // 0x01, 0x2C. Above 0xFFFF it picks 127 plus eight big-endian bytes. The override changes
        // only the header, and every payload byte is still written.
        const std::uint64_t declared = length.value_or(payload.size());
        std::string out(1, static_cast<char>(first_byte));
        const char mask_bit = masked ? '\x80' : '\0';
        if (declared < 126) {
            out += static_cast<char>(mask_bit | static_cast<char>(declared));
        } else if (declared <= 0xFFFF) {
            out += static_cast<char>(mask_bit | 126);
            out += static_cast<char>(declared >> 8);
            out += static_cast<char>(declared & 0xFF);
        } else {
            out += static_cast<char>(mask_bit | 127);
            for (int i = 7; i >= 0; --i) {
                out += static_cast<char>((declared >> (8 * i)) & 0xFF);
            }
        }
        // A fixed masking key is used, and payload byte i is XORed with mask[i % 4]. An unmasked
        // frame carries neither the key nor the mask bit.
        const char mask[4] = {'\x37', '\x5a', '\x01', '\x7f'};
        if (masked) {
            out.append(mask, 4);
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
        }
        return out;
    }

    // MSG_NOSIGNAL makes a send to a connection the server already closed fail with an error
    // instead of raising SIGPIPE and ending the test process.
    void send_raw(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The next frame from the server; nothing once the connection ended (or after 5 s).
    std::optional<Frame> next() {
        for (;;) {
            // Server frames are read as unmasked, so the length comes only from the low seven bits
            // of the second byte. With 126 and fewer than four bytes buffered, head stays 2 and
            // header_complete is false, so the loop reads more before trying again.
            if (buffer_.size() >= 2) {
                const auto b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
                std::size_t head = 2;
                std::uint64_t length = b[1] & 0x7F;
                if (length == 126 && buffer_.size() >= 4) {
                    head = 4;
                    length = (std::uint64_t{b[2]} << 8) | b[3];
                } else if (length == 127 && buffer_.size() >= 10) {
                    head = 10;
                    length = 0;
                    for (int i = 0; i < 8; ++i) {
                        length = (length << 8) | b[2 + i];
                    }
                }
                const bool header_complete = (b[1] & 0x7F) < 126 || head > 2;
                if (header_complete && buffer_.size() >= head + length) {
                    Frame f{static_cast<std::uint8_t>(b[0] & 0x0F), buffer_.substr(head, length)};
                    buffer_.erase(0, head + length);
                    return f;
                }
            }
            if (!fill()) {
                return std::nullopt;
            }
        }
    }

    // The next frame that is not a text message from the server's own start-up.
    std::optional<Frame> next_skipping_greeting() {
        auto f = next();
        // Text frames mentioning server_version are skipped, so tests don't depend on whether, or
        // how many, greetings the server sends first.
        while (f && f->opcode == 0x1 && f->payload.find("server_version") != std::string::npos) {
            f = next();
        }
        return f;
    }

    // Whether the server ended the connection (rather than the wait timing out).
    bool ended() {
        // Returns true on an orderly end (recv gives 0) or on a reset. The 5 s timeout gives -1
        // with another errno and so false. A byte of data also gives false, and that byte is
        // consumed.
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    // Reads up to 4096 bytes into buffer_. It returns false on end of connection, error or
    // timeout, which next() turns into nullopt.
    bool fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    std::string buffer_;
};

// The close status code is the first two payload bytes, big-endian, so \x03\xE8 gives 1000. A
// close frame with fewer than two payload bytes gives 0.
std::uint16_t close_code(const Frame& f) {
    if (f.payload.size() < 2) {
        return 0;
    }
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                      static_cast<std::uint8_t>(f.payload[1]));
}

class WebSocketFraming : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(harness.wait_started()); }

    ServerHarness harness{[](ServerConfig& config, ServerHooks&) {
                              config.status_interval = 1h;  // only what the test causes
                              // 128 KiB is 131,072 bytes, the limit the over-size cases below are
                              // built around.
                              config.session.max_message_bytes = 128 * 1024;
                          },
                          [](Server& server) {
                              // This test-only command replies with a text frame {"echo": n}, with
                              // n defaulting to empty. Getting it back proves the message was
                              // reassembled and parsed.
                              server.dispatcher().COMMAND_HANDLERS["echo"] =
                                  [](const json& message, const ClientPtr& client,
                                     CommandContext&) -> asio::awaitable<void> {
                                  auto reply = std::make_shared<const std::string>(
                                      json{{"echo", message.value("n", "")}}.dump());
                                  co_await client->send_text(std::move(reply), std::nullopt);
                              };
                          }};
};

TEST_F(WebSocketFraming, FragmentsWithAPingBetweenArriveAsOneMessageEvenByteByByte) {
    FrameClient client(harness.ws_port());
    ASSERT_TRUE(client.upgraded());
    const std::string text = R"({"command": "echo", "n": "caf)"
                             "\xC3\xA9"  // a two-byte character cut across the fragments
                             R"("})";
    // cut is the position of the character's second byte, so the first fragment ends on an
    // incomplete sequence. The server must therefore check UTF-8 over the whole message, not per
    // fragment.
    const std::size_t cut = text.find('\xA9');
    const std::string bytes = FrameClient::frame(0x01, text.substr(0, cut)) +  // text, not final
                              FrameClient::frame(0x89, "hi") +                 // ping in between
                              FrameClient::frame(0x80, text.substr(cut));      // final fragment
    // Sending one byte per call forces the server to resume parsing across partial headers, masks
    // and payloads.
    for (const char byte : bytes) {
        client.send_raw(std::string(1, byte));
    }
    // The ping sits before the final fragment, so its pong is expected ahead of the echo reply.
    const auto pong = client.next_skipping_greeting();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "hi");
    const auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x1);
    EXPECT_EQ(json::parse(reply->payload)["echo"], "caf\xC3\xA9");

    // A large message (16-bit and 64-bit length forms) still comes through whole.
    const std::string padding(70'000 - 100, ' ');
    // 31 bytes of prefix, 69,900 of padding and 7 of suffix make 69,938 bytes. That is above
    // 0xFFFF and below the 131,072-byte limit.
    const std::string big = R"({"command": "echo", "n": "big",)" + padding + R"("x": 1})";
    ASSERT_GT(big.size(), 0xFFFFU);  // the 64-bit length form
    client.send_raw(FrameClient::frame(0x81, big));
    const auto big_reply = client.next();
    ASSERT_TRUE(big_reply);
    EXPECT_EQ(json::parse(big_reply->payload)["echo"], "big");
}

TEST_F(WebSocketFraming, CloseFromTheClientIsAnsweredAndEndsTheConnection) {
    FrameClient client(harness.ws_port());
    ASSERT_TRUE(client.upgraded());
    client.send_raw(FrameClient::frame(0x88, std::string("\x03\xE8", 2)));  // 1000
    // The server must answer with its own close frame carrying 1000 (normal closure) and then end
    // the connection.
    const auto reply = client.next_skipping_greeting();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x8);
    EXPECT_EQ(close_code(*reply), 1000);
    EXPECT_TRUE(client.ended());
}

struct BrokenFrame {
    const char* name;
    std::string bytes;
    std::uint16_t expected_code;
};

class BrokenFrames : public WebSocketFraming, public ::testing::WithParamInterface<BrokenFrame> {};

TEST_P(BrokenFrames, EndOnlyThatConnectionWithTheRightCloseCode) {
    FrameClient broken(harness.ws_port());
    // The bystander upgrades before the bad frame is sent, so its later echo shows that only the
    // offending connection was closed.
    FrameClient bystander(harness.ws_port());
    ASSERT_TRUE(broken.upgraded() && bystander.upgraded());
    broken.send_raw(GetParam().bytes);
    const auto reply = broken.next_skipping_greeting();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x8);
    EXPECT_EQ(close_code(*reply), GetParam().expected_code);
    EXPECT_TRUE(broken.ended());

    bystander.send_raw(FrameClient::frame(0x81, R"({"command": "echo", "n": "still here"})"));
    const auto answer = bystander.next_skipping_greeting();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->payload)["echo"], "still here");
}

// The codes are 1002 for protocol errors, 1007 for text that is not UTF-8 and 1009 for messages
// over the limit. 0xC1 sets a reserved bit, opcode 3 is unassigned, and 0x80 continues no message.
// 0x09 is a ping without FIN, and a 126-byte ping exceeds the 125-byte control limit. The wrapping
// row sends 1 byte and then declares 2^64-1 more, and 1 + (2^64-1) is 0 modulo 2^64. The last
// row's two 71,680-byte fragments each fit, but together they make 143,360.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFrames,
    ::testing::Values(
        BrokenFrame{"unmasked", FrameClient::frame(0x81, "{}", false), 1002},
        BrokenFrame{"reserved_bit", FrameClient::frame(0xC1, "{}"), 1002},
        BrokenFrame{"unknown_opcode", FrameClient::frame(0x83, "{}"), 1002},
        BrokenFrame{"continuation_without_start", FrameClient::frame(0x80, "{}"), 1002},
        BrokenFrame{"new_message_inside_fragments",
                    FrameClient::frame(0x01, "{") + FrameClient::frame(0x81, "}"), 1002},
        BrokenFrame{"fragmented_ping", FrameClient::frame(0x09, "x"), 1002},
        BrokenFrame{"control_payload_over_125", FrameClient::frame(0x89, std::string(126, 'p')),
                    1002},
        BrokenFrame{"invalid_utf8_text", FrameClient::frame(0x81, "{\"n\": \"\xC3\x28\"}"), 1007},
        BrokenFrame{"over_the_size_limit",
                    FrameClient::frame(0x82, std::string(128 * 1024 + 1, 'b')), 1009},
        // A declared length that wraps the message's size around; no bytes follow it.
        BrokenFrame{"length_wrapping_the_sum",
                    FrameClient::frame(0x02, "a") + FrameClient::frame(0x80, "", true, ~0ULL),
                    1009},
        BrokenFrame{"fragments_over_the_size_limit",
                    FrameClient::frame(0x02, std::string(70 * 1024, 'a')) +
                        FrameClient::frame(0x80, std::string(70 * 1024, 'a')),
                    1009}),
    [](const ::testing::TestParamInfo<BrokenFrame>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
