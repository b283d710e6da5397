/*
 * Checks LayoutCipher and the migration of plain aircraft files. The cipher XORs the UTF-8 bytes
 * of a text with a 32-byte key, repeated every 32 bytes, and Base64-encodes the result. Decoding
 * skips whitespace but rejects bad padding, and every kind of failure yields an empty text plus a
 * logged error. run_migration turns each valid JSON file in an Aircraft folder into a scrambled
 * .dat file, and removes the original only after the copy has been written.
 */
#include "layouts/security.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "layouts/layout_test_support.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using test::LogCapture;
using test::TEST_XOR_KEY;

// The texts cover empty, ASCII, multibyte and longer-than-key inputs.
TEST(LayoutCipher, RoundTripsTextsOfEveryKind) {
    const LayoutCipher cipher(TEST_XOR_KEY);
    const std::vector<std::string> texts = {
        "",
        "{}",
        R"({"aircraft":"Laminar_Research_C172","windows":[{"id":1,"name":"PFD"}]})",
        "Zürich Flughafen — Ölpreis €",
        "日本語のテキストと絵文字 ✈️🛩️ mixed with ASCII and more than "
        "thirty-two "
        "bytes",
        std::string(100, 'x'),
    };
    for (const auto& text : texts) {
        const std::string scrambled = cipher.encrypt_data(text);
        EXPECT_EQ(cipher.decrypt_data(scrambled), text) << text;
        // The bounds exclude space, DEL and control bytes, so the output must be printable Base64
        // text with no whitespace.
        EXPECT_TRUE(std::all_of(scrambled.begin(), scrambled.end(),
                                [](char c) { return c > 0x20 && c < 0x7F; }));
    }
    EXPECT_EQ(cipher.encrypt_data(""), "");
    EXPECT_EQ(cipher.decrypt_data(""), "");
}

TEST(LayoutCipher, KeyRepeatsEveryThirtyTwoBytesOfTheUtf8Form) {
    const LayoutCipher cipher(TEST_XOR_KEY);
    // 20 two-byte letters: 40 bytes, so bytes 32..39 reuse key bytes 0..7.
    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += "é";
    }
    // Decoding the Base64 exposes the raw XOR bytes, one for each UTF-8 byte of the input.
    const std::string raw = decode_base64_lenient(cipher.encrypt_data(text));
    ASSERT_EQ(raw.size(), text.size());
    const std::string key = TEST_XOR_KEY;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(raw[i]),
                  static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(key[i % 32]))
            << i;
    }
    EXPECT_EQ(cipher.encrypt_data("AB"), "cXM=");  // 'A'^'0' = 'q', 'B'^'1' = 's'
}

TEST(LayoutCipher, DecodingSkipsForeignCharactersButNotBadPadding) {
    LogCapture log;
    const LayoutCipher cipher(TEST_XOR_KEY);
    const std::string text = "a text long enough to wrap the Base64 over a line break";
    std::string scrambled = cipher.encrypt_data(text);
    // The space and CRLF inserted here must be skipped by the decoder.
    scrambled.insert(20, "\r\n");
    scrambled.insert(5, " ");
    EXPECT_EQ(cipher.decrypt_data(scrambled), text);

    // The bad inputs are: padding missing, padding in the middle, too much padding, and a lone
    // character before the padding.
    for (const char* bad : {"cXM", "cX=M", "cXM===", "c==="}) {
        EXPECT_EQ(cipher.decrypt_data(bad), "") << bad;
    }
    // One log line for each bad input.
    EXPECT_EQ(log.count("[Security] Decryption failed: "), 4u);
}

TEST(LayoutCipher, InvalidUtf8AfterUnscramblingReadsAsEmpty) {
    LogCapture log;
    const LayoutCipher cipher(TEST_XOR_KEY);
    // 0xFF is never valid UTF-8: scramble it by hand.
    const std::string raw(1, static_cast<char>(0xFF ^ '0'));
    EXPECT_EQ(cipher.decrypt_data(encode_base64(raw)), "");
    EXPECT_TRUE(log.has("[Security] Decryption failed: "));
}

TEST(LayoutCipher, UnusableKeyFailsLoudlyInsteadOfUsingAnother) {
    // The keys are empty, too short, one byte too long, and 32 bytes with a control byte. Each is
    // unusable: encryption throws, decryption returns empty and logs the key problem.
    for (const std::string& key : {std::string(), std::string("short"), std::string(33, 'k'),
                                   std::string(31, 'k') + "\x01"}) {
        LogCapture log;
        const LayoutCipher cipher(key);
        EXPECT_FALSE(cipher.usable()) << key;
        EXPECT_THROW((void)cipher.encrypt_data("{}"), std::runtime_error);
        EXPECT_EQ(cipher.decrypt_data("cXM="), "");
        EXPECT_TRUE(log.has("[Security] Decryption failed: XOR_KEY")) << key;
    }
}

class LayoutMigration : public ::testing::Test {
  protected:
    std::filesystem::path aircraft() const { return dir / "Aircraft"; }
    test::TempDir dir;
    LayoutCipher cipher{TEST_XOR_KEY};
    LogCapture log;
};

// Both .json and .JSON files are converted. Invalid JSON and a file starting with a UTF-8 BOM are
// left in place, and other extensions are ignored. Each .dat decrypts to the original text,
// newlines included.
TEST_F(LayoutMigration, ConvertsJsonFilesOfAnyCaseAndLeavesInvalidOnesAlone) {
    const std::string a = "{\"aircraft\": \"A_B\",\n  \"name\": \"Zürich\"}";
    const std::string b = R"({"aircraft":"C_D"})";
    const std::string bom = "\xEF\xBB\xBF{\"aircraft\":\"E_F\"}";
    test::write_text(aircraft() / "A_B.json", a);
    test::write_text(aircraft() / "C_D.JSON", b);
    test::write_text(aircraft() / "broken.json", "{not json");
    test::write_text(aircraft() / "bom.json", bom);
    test::write_text(aircraft() / "notes.txt", "left alone");

    EXPECT_EQ(run_migration(dir.path(), cipher), 2);

    EXPECT_EQ(cipher.decrypt_data(test::read_text(aircraft() / "A_B.dat")), a);
    EXPECT_EQ(cipher.decrypt_data(test::read_text(aircraft() / "C_D.dat")), b);
    EXPECT_FALSE(std::filesystem::exists(aircraft() / "A_B.json"));
    EXPECT_FALSE(std::filesystem::exists(aircraft() / "C_D.JSON"));
    EXPECT_EQ(test::read_text(aircraft() / "broken.json"), "{not json");
    EXPECT_EQ(test::read_text(aircraft() / "bom.json"), bom);
    EXPECT_FALSE(std::filesystem::exists(aircraft() / "broken.dat"));
    EXPECT_TRUE(log.has("[Security] Migrated 2 aircraft configuration files."));
    EXPECT_TRUE(log.has("[Security] Migrated A_B.json to .dat"));
    EXPECT_TRUE(
        log.has("[Security] Skipping invalid JSON: " + (aircraft() / "broken.json").string()));
}

TEST_F(LayoutMigration, KeepsThePlainFileWhenTheScrambledCopyCannotBeWritten) {
    test::write_text(aircraft() / "X_Y.json", "{}");
    // The directory makes the .dat write fail, so the .json must survive, and the summary line is
    // not logged because nothing was migrated.
    std::filesystem::create_directories(aircraft() / "X_Y.dat");  // a folder in the way
    EXPECT_EQ(run_migration(dir.path(), cipher), 0);
    EXPECT_EQ(test::read_text(aircraft() / "X_Y.json"), "{}");
    EXPECT_TRUE(log.has("[Security] Migration error for "));
    EXPECT_FALSE(log.has("aircraft configuration files"));
}

TEST_F(LayoutMigration, WithoutAKeyNothingIsConvertedOrDeleted) {
    test::write_text(aircraft() / "X_Y.json", "{}");
    // With an unusable key, the migration converts nothing.
    EXPECT_EQ(run_migration(dir.path(), LayoutCipher("")), 0);
    EXPECT_EQ(test::read_text(aircraft() / "X_Y.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(aircraft() / "X_Y.dat"));
}

// A missing root and a missing Aircraft folder both return 0 and log nothing.
TEST_F(LayoutMigration, MissingFoldersAreNotAnError) {
    EXPECT_EQ(run_migration(dir / "nowhere", cipher), 0);
    EXPECT_EQ(run_migration(dir.path(), cipher), 0);  // no Aircraft folder
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace korvane
