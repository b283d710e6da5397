/*
 * Tests the bridge stream reader and its helpers: packet header encoding, the subscription line,
 * JSON value ends, decimal parsing, UTF-8 filtering and header parsing. memory_source serves a
 * fixed byte string in chunks of at most a given size, so the same stream can be read one byte at
 * a time or in large pieces. packet builds the header-plus-payload bytes. A seeded fuzz test mixes
 * valid and broken items, flips bytes and cuts streams, and expects each run to end in
 * BridgeStreamError or to finish without error.
 */
#include "texture/bridge_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace korvane::bridge {
namespace {

// A byte source over a fixed text, handing out at most `chunk` bytes per read.
ByteSource memory_source(std::string bytes, std::size_t chunk) {
    // Data and position sit in shared_ptrs, so every copy of the returned function advances the
    // same read position.
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto pos = std::make_shared<std::size_t>(0);
    return [data, pos, chunk](std::uint8_t* dst, std::size_t size) {
        // Gives 0 once the data is used up; pos never passes data->size(), so the subtraction
        // cannot wrap.
        const std::size_t n = std::min({size, chunk, data->size() - *pos});
        std::memcpy(dst, data->data() + *pos, n);
        *pos += n;
        return n;
    };
}

std::string packet(std::uint32_t id, std::string_view payload) {
    const auto head = encode_packet_header(id, static_cast<std::uint32_t>(payload.size()));
    return std::string(reinterpret_cast<const char*>(head.data()), head.size()) +
           std::string(payload);
}

TEST(BridgePacketHeader, LittleEndianFieldsAtTheirOffsets) {
    const auto bytes = encode_packet_header(0x01020304, 0x0A0B0C0D);
    // The id 0x01020304 is expected as bytes 4, 3, 2, 1 from offset 2, and the length as 0x0D,
    // 0x0C, 0x0B, 0x0A from offset 8, lowest byte first.
    const std::array<std::uint8_t, 16> expected = {0x21, 0,    4,    3,    2, 1, 0, 0,
                                                   0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    std::array<std::uint8_t, 16> raw = {0x21, 0xEE, 0xFF, 0, 0, 0, 0xEE, 0xEE,
                                        5,    0,    0,    0, 9, 9, 9,    9};
    // Decoding ignores the filler bytes around the fields: 0xFF followed by zeros gives window
    // 255, and 5 followed by zeros gives length 5.
    const PacketHeader h = decode_packet_header(raw);
    EXPECT_EQ(h.marker, 0x21);
    EXPECT_EQ(h.window_id, 255U);
    EXPECT_EQ(h.length, 5U);
}

TEST(BridgeText, SubscriptionMaskJsonEndsNumbersAndUtf8) {
    const std::vector<std::pair<std::set<int>, std::string>> masks = {
        {{}, "S0"}, {{1, 2}, "S6"}, {{1, 2, 70, -1}, "S6"}, {{10}, "S400"}};
    for (const auto& [requested, line] : masks) {
        EXPECT_EQ(subscription_line(requested), line);
    }
    std::set<int> all;
    for (int i = 0; i < 64; ++i) {
        all.insert(i);
    }
    EXPECT_EQ(subscription_line(all), "SFFFFFFFFFFFFFFFF");

    // The end index counts leading blanks and skips brackets and escaped quotes inside strings;
    // for example, 2 spaces plus a 13-character object give 15. Mismatched, unfinished or non-JSON
    // text gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> ends = {
        {R"({"a":1}rest)", 7},       {R"(  {"a":"}{\"x"}!)", 15},
        {R"([1,[2]]x)", 7},          {R"({"a":[1}])", std::nullopt},
        {R"({"a":1)", std::nullopt}, {"plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, end] : ends) {
        EXPECT_EQ(json_value_end(text), end) << text;
    }

    const std::vector<std::pair<std::string, long long>> numbers = {
        {"42", 42}, {" 7 \n", 7}, {"-3", -3}, {"+5", 5}};
    for (const auto& [text, value] : numbers) {
        EXPECT_EQ(parse_decimal(text), value) << text;
    }
    // Only whole integers, with optional surrounding blanks and sign, are accepted. Letters before
    // or after the digits, fractions and values beyond long long throw.
    for (const std::string bad : {"", " ", "4x", "x4", "1.5", "99999999999999999999"}) {
        EXPECT_THROW(parse_decimal(bad), std::invalid_argument) << bad;
    }

    // The stray 0xFF, the lead byte 0xC3 cut short by a space and the encoded surrogate ED A0 80
    // are removed; the valid two- and three-byte sequences stay.
    EXPECT_EQ(drop_invalid_utf8("ok \xC3\xA9 \xFF\xC3 \xE2\x82\xAC \xED\xA0\x80!"),
              "ok \xC3\xA9  \xE2\x82\xAC !");
}

TEST(BridgeHeaderObject, DefaultsAndTypeErrors) {
    // The float 2048.0 is accepted as the integer width 2048, and missing fields take defaults. A
    // window without a name is named "Win" plus its id, and one without an id gets 0.
    const BridgeHeader h = parse_header(nlohmann::json::parse(
        R"({"width": 2048.0, "windows": [{"id": 3, "x": 1.5, "w": 2}, {"name": "N"}]})"));
    EXPECT_EQ(h.aircraft, "Unknown");
    EXPECT_EQ(h.status, "ready");
    EXPECT_EQ(h.width, 2048);
    EXPECT_EQ(h.height, 0);
    ASSERT_EQ(h.windows.size(), 2U);
    EXPECT_EQ(h.windows[0].name, "Win3");
    EXPECT_EQ(h.windows[0].x, 1.5);
    EXPECT_EQ(h.windows[1].id, 0);
    EXPECT_EQ(h.windows[1].name, "N");
    // A header that is not an object, or a field of the wrong type, throws nlohmann's exception
    // instead of being defaulted.
    for (const char* bad : {R"([1])", R"({"aircraft": 3})", R"({"windows": {}})",
                            R"({"width": "wide"})", R"({"windows": [{"id": "x"}]})"}) {
        EXPECT_THROW(parse_header(nlohmann::json::parse(bad)), nlohmann::json::exception) << bad;
    }
}

// Every item kind, read through sources that hand out 1, 3 or many bytes at a time.
TEST(BridgeStreamReader, ItemsSurviveAnyReadSize) {
    // The second header has no newline and runs straight into a packet, and one payload contains a
    // newline. So the header's end must come from the JSON itself, and each payload's end from its
    // length field.
    const std::string stream = "{\"aircraft\":\"A\"}\n" + packet(1, "one") + "T:77\n" + "GS:2\n" +
                               "A:{\"icao\":\"KSEA\"}\n" + "{\"aircraft\":\"B\"}" +
                               packet(2, "x\ny") + packet(3, "");
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        std::vector<std::string> seen;
        BridgeStreamEvents events;
        events.header = [&](const BridgeHeader& h) { seen.push_back("header " + h.aircraft); };
        events.texture_id = [&](long long id) { seen.push_back("T " + std::to_string(id)); };
        events.gallery_start = [&](long long n) { seen.push_back("GS " + std::to_string(n)); };
        events.airport_data = [&](std::string_view j) { seen.push_back("A " + std::string(j)); };
        events.packet = [&](const TextureFrame& f) {
            seen.push_back("P" + std::to_string(f.window_id) + " " +
                           std::string(f.payload().begin(), f.payload().end()));
            // Each message starts with the window id byte, followed by the payload.
            EXPECT_EQ(f.message()[0], static_cast<std::uint8_t>(f.window_id));
        };
        BridgeStreamReader reader(memory_source(stream, chunk), events);
        reader.read_connection_header();
        // Seven items follow the first header, and the second header counts as one of them.
        for (int i = 0; i < 7; ++i) {
            reader.read_item();
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"header A", "P1 one", "T 77", "GS 2",
                                                  "A {\"icao\":\"KSEA\"}", "header B", "P2 x\ny",
                                                  "P3 "}));
        EXPECT_THROW(reader.read_item(), BridgeStreamError);  // the stream has ended
    }
}

TEST(BridgeStreamReader, EndlessLineIsRejected) {
    // The line never ends and is longer than MAX_LINE_SIZE, so the reader must give up instead of
    // buffering without limit.
    BridgeStreamReader reader(memory_source("A:" + std::string(MAX_LINE_SIZE + 10, 'x'), 65536),
                              {});
    try {
        reader.read_item();
        FAIL() << "no error";
    } catch (const BridgeStreamError& e) {
        EXPECT_STREQ(e.what(), "Protocol Desync: Line too long");
    }
}

// Mutated and cut streams: every run ends with an error or the end of the stream, never a
// crash, and memory stays bounded (payloads by the size limit, lines by the line limit).
TEST(BridgeStreamFuzz, MutatedStreamsNeverBreakTheReader) {
    std::mt19937 random(20261215);
    const std::vector<std::string> items = {
        "{\"aircraft\":\"A\",\"windows\":[{\"id\":1,\"name\":\"PFD\"}]}\n",
        packet(1, "payload-1"),
        packet(255, "bg"),
        packet(7, ""),
        packet(40000, std::string(300, 'z')),
        "T:12\n",
        "T:x\n",
        "GS:3\n",
        "GS\n",
        "A:{\"icao\":\"EDDF\"}\n",
        "A:{broken\n",
        "{\"status\":\"scanning\"}" + packet(2, "joined"),
        "{not json\n",
    };
    int packets = 0;
    int errors = 0;
    for (int run = 0; run < 3000; ++run) {
        std::string stream;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            stream += items[random() % items.size()];
        }
        // Up to three random byte overwrites damage each stream, and one run in three is also cut
        // at a random length.
        const int flips = static_cast<int>(random() % 4);
        for (int i = 0; i < flips && !stream.empty(); ++i) {
            stream[random() % stream.size()] = static_cast<char>(random() % 256);
        }
        if (random() % 3 == 0) {
            stream.resize(random() % (stream.size() + 1));
        }
        BridgeStreamEvents events;
        events.packet = [&](const TextureFrame& f) {
            ++packets;
            EXPECT_LE(f.payload().size(), MAX_PAYLOAD_SIZE);
            EXPECT_EQ(f.message().size(), f.payload().size() + 1);
        };
        events.airport_data = [&](std::string_view j) { EXPECT_LE(j.size(), stream.size()); };
        BridgeStreamReader reader(memory_source(stream, 1 + random() % 64), events);
        try {
            reader.read_connection_header();
            for (int i = 0; i < 100; ++i) {
                reader.read_item();
                // Bytes buffered but not yet consumed never exceed the stream's own length.
                EXPECT_LE(reader.pending(), stream.size());
            }
        } catch (const BridgeStreamError&) {
            ++errors;
        }
    }
    EXPECT_GT(packets, 1000);  // most streams still carry intact packets
    EXPECT_GT(errors, 1000);
}

}  // namespace
}  // namespace korvane::bridge
