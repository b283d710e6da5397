/*
 * Tests the UDP chunking of texture frames and the loopback sending of them. encode_chunk_header
 * builds a 6-byte header: the sequence big-endian, then index, total, window and a zero flags
 * byte. chunk_frame cuts a payload into slices that point into the caller's buffer, one header
 * each. send_frame_udp sends the same train to every target through the socket held in State and
 * advances a shared 16-bit sequence once per frame. The Receiver helper binds loopback sockets and
 * collects whatever datagrams have already arrived.
 */
#include "texture/udp_texture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <numeric>

#include "core/udp_socket.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Byte i is (i*7 + i/251) mod 256, so neighbouring slices differ: byte 1 is 7 and byte 251 is 1758
// mod 256 = 222. A misplaced slice boundary therefore shows up in a comparison.
Bytes counting_payload(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return out;
}

// Rebuilds the bytes that go on the wire for one chunk: the header followed by the body.
Bytes datagram(const UdpChunk& chunk) {
    Bytes out(chunk.header.begin(), chunk.header.end());
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
    return out;
}

TEST(UdpChunkHeader, EncodesSequenceBigEndianThenIndexTotalWindowFlags) {
    struct Case {
        std::uint16_t seq;
        std::uint8_t index, total, window;
        UdpChunkHeader expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, {0, 0, 0, 0, 0, 0}},
        {1, 0, 1, 3, {0x00, 0x01, 0, 1, 3, 0}},
        {0x1234, 7, 9, 255, {0x12, 0x34, 7, 9, 255, 0}},
        {0xFFFF, 254, 255, 42, {0xFF, 0xFF, 254, 255, 42, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_chunk_header(c.seq, c.index, c.total, c.window), c.expected) << c.seq;
    }
}

// 1394 body bytes plus the 6-byte header make the 1400-byte datagram ceiling. For example, 3000
// bytes split into 1394 + 1394 + 212.
TEST(ChunkFrame, CutsPayloadIntoSlicesOfAtMost1394Bytes) {
    struct Case {
        std::size_t payload;
        std::vector<std::size_t> sizes;  // body sizes, in order
    };
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {1394, {1394}},
        {1395, {1394, 1}},
        {2788, {1394, 1394}},
        {3000, {1394, 1394, 212}},
    };
    for (const Case& c : cases) {
        const Bytes payload = counting_payload(c.payload);
        const auto chunks = chunk_frame(payload, 5, 77);
        ASSERT_EQ(chunks.size(), c.sizes.size()) << c.payload;
        // An empty payload still yields one chunk with an empty body, but its total field is 0,
        // not 1.
        const std::uint8_t total = c.payload == 0 ? 0 : static_cast<std::uint8_t>(c.sizes.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].header,
                      encode_chunk_header(77, static_cast<std::uint8_t>(i), total, 5));
            EXPECT_EQ(chunks[i].body.size(), c.sizes[i]);
            EXPECT_LE(datagram(chunks[i]).size(), 1400U);
            if (!chunks[i].body.empty()) {
                // A slice of the payload itself: no copy per chunk.
                EXPECT_EQ(chunks[i].body.data(), payload.data() + i * UDP_CHUNK_MAX_PAYLOAD);
            }
        }
    }
}

TEST(ChunkFrame, ByteTableOfATwoChunkFrame) {
    const Bytes payload = counting_payload(1396);
    // 0x10203 mod 65536 is 0x0203, hence the leading bytes 0x02, 0x03. 1396 bytes leave 2 bytes
    // for the second chunk.
    const auto chunks = chunk_frame(payload, 9, 0x10203);  // sequence taken modulo 65536
    ASSERT_EQ(chunks.size(), 2U);
    Bytes first = {0x02, 0x03, 0, 2, 9, 0};
    first.insert(first.end(), payload.begin(), payload.begin() + 1394);
    const Bytes second = {0x02, 0x03, 1, 2, 9, 0, payload[1394], payload[1395]};
    EXPECT_EQ(datagram(chunks[0]), first);
    EXPECT_EQ(datagram(chunks[1]), second);
}

// Only 255 chunks fit the 8-bit total, so 255 * 1394 = 355,470 bytes go out and the rest of the
// 400,000 is dropped.
TEST(ChunkFrame, LongFrameIsCutTo255Chunks) {
    const Bytes payload = counting_payload(400'000);
    const auto chunks = chunk_frame(payload, 1, 1);
    ASSERT_EQ(chunks.size(), 255U);
    std::size_t covered = 0;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.header[UDP_CHUNK_TOTAL_OFFSET], 255);
        covered += chunk.body.size();
    }
    EXPECT_EQ(covered, 355'470U);
    EXPECT_EQ(chunks.back().header[UDP_CHUNK_INDEX_OFFSET], 254);
    EXPECT_EQ(chunks.back().body.data() + chunks.back().body.size(), payload.data() + 355'470);
}

// A receiving socket on loopback standing in for a tablet.
struct Receiver {
    // Port 0 picks a free port. The 4 MiB receive buffer holds a whole burst until drain reads it.
    explicit Receiver(asio::io_context& io)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
    }
    std::uint16_t port() const { return socket.local_endpoint().port(); }
    // Datagrams that are already there (the sender's system call has returned).
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        // In non-blocking mode the loop stops at the first error, normally "would block" once the
        // queue is empty. Each 2048-byte buffer exceeds the 1400-byte datagram limit.
        socket.non_blocking(true);
        for (;;) {
            Bytes buffer(2048);
            boost::system::error_code ec;
            const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
            if (ec) {
                break;
            }
            buffer.resize(n);
            out.push_back(std::move(buffer));
        }
        return out;
    }
    asio::ip::udp::socket socket;
};

class SendFrameUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        state.UDP_TEXTURE_SOCKET.set(std::make_shared<UdpSocket>(
            io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    }
    asio::io_context io;
    State state{"test"};
    Receiver a{io};
    Receiver b{io};
};

TEST_F(SendFrameUdp, EveryTargetGetsTheWholeTrainWithOneSharedSequence) {
    const Bytes payload = counting_payload(3000);
    const std::vector<UdpTextureTarget> targets = {
        {"127.0.0.1", a.port()}, {"not-an-address", 9}, {"127.0.0.1", b.port()}};
    // Six datagrams means 3 chunks for each of the 2 valid targets. The unparsable address is
    // skipped and does not stop the third target.
    EXPECT_EQ(send_frame_udp(state, payload, 4, targets), 6U);
    for (Receiver* r : {&a, &b}) {
        const auto got = r->drain();
        ASSERT_EQ(got.size(), 3U);
        Bytes joined;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The sequence starts at 0 and is advanced before use, so this frame carries 1. Total
            // is 3 and window is 4.
            EXPECT_EQ(Bytes(got[i].begin(), got[i].begin() + 6),
                      Bytes({0, 1, static_cast<std::uint8_t>(i), 3, 4, 0}));
            joined.insert(joined.end(), got[i].begin() + 6, got[i].end());
        }
        EXPECT_EQ(joined, payload);
    }
}

TEST_F(SendFrameUdp, HeartbeatIsOneSixByteDatagramAndSequenceWraps) {
    // 65534 is advanced to 0xFFFF for the first heartbeat and wraps to 0 for the second.
    state._udp_frame_seq = 65534;
    const std::vector<UdpTextureTarget> targets = {{"127.0.0.1", a.port()}};
    send_frame_udp(state, {}, 7, targets);
    send_frame_udp(state, {}, 7, targets);
    const auto got = a.drain();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], Bytes({0xFF, 0xFF, 0, 0, 7, 0}));
    EXPECT_EQ(got[1], Bytes({0x00, 0x00, 0, 0, 7, 0}));
}

TEST_F(SendFrameUdp, NothingWithoutSocketOrTargets) {
    const Bytes payload = counting_payload(10);
    // With no targets nothing is sent and the sequence is not advanced.
    EXPECT_EQ(send_frame_udp(state, payload, 1, {}), 0U);
    EXPECT_EQ(state._udp_frame_seq.load(), 0);  // no frame went out: the sequence stays
    state.UDP_TEXTURE_SOCKET.set(nullptr);
    EXPECT_EQ(send_frame_udp(state, payload, 1, {{"127.0.0.1", a.port()}}), 0U);
    EXPECT_TRUE(a.drain().empty());
}

}  // namespace
}  // namespace korvane
