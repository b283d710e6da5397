/*
 * Scrambles layout documents by XOR-ing their bytes with the 32-character key and Base64-encoding
 * the result. The reverse path uses a decoder that skips stray characters but rejects bad padding,
 * then rejects any unscrambled text that is not strict UTF-8. LayoutCipher checks the key once at
 * construction, and encrypt_data and decrypt_data refuse to run without a usable one. The
 * migration collects a folder's .json files and skips any that are not plain JSON. It writes each
 * scrambled copy atomically as .dat, reads it back and unscrambles it, and deletes the original
 * only when that round trip returns the same text.
 */
#include "layouts/security.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/constants.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::string xor_with_key(std::string_view bytes, const std::string& key) {
    std::string out(bytes);
    // The key repeats every XOR_KEY_LENGTH bytes, so byte 33 uses key[1]. Both callers check
    // usable() first, which guarantees the key has exactly that many characters and keeps the
    // index in range. XOR is its own inverse, so the same call scrambles and unscrambles.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                                   static_cast<unsigned char>(key[i % XOR_KEY_LENGTH]));
    }
    return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 upward would
        // pass U+10FFFF. They and stray continuation bytes fall to the last branch and fail.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead needs `extra` more bytes after position i. A two-byte lead at the last position
        // has i + 1 equal to the size and fails.
        if (i + extra >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects three- and four-byte overlong forms, code points above U+10FFFF (reachable from
        // a 0xF4 lead) and UTF-16 surrogates.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. For 4 bytes that is 4 * 2 + 1 = 9, and the returned length of 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string decode_base64_lenient(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (is_base64_char(c) || c == '=') {
            clean.push_back(c);
        }
    }
    if (clean.empty()) {
        return {};
    }
    // After filtering, padding may only be one or two '=' at the very end. A length not divisible
    // by four, or an '=' followed by a letter, is rejected before OpenSSL sees it.
    const std::size_t first_pad = clean.find('=');
    const std::size_t pads = first_pad == std::string::npos ? 0 : clean.size() - first_pad;
    if (clean.size() % 4 != 0 || pads > 2 ||
        (first_pad != std::string::npos &&
         clean.find_first_not_of('=', first_pad) != std::string::npos)) {
        throw ScrambleError("Incorrect padding");
    }
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) {
        throw ScrambleError("Invalid base64 data");
    }
    // EVP_DecodeBlock counts a padded group as three full bytes, so the pad count is subtracted. A
    // four-character group ending in "==" gives n = 3 and one real byte.
    out.resize(static_cast<std::size_t>(n) - pads);
    return out;
}

LayoutCipher::LayoutCipher(std::string key) : key_(std::move(key)) {
    // An empty key and a malformed key get different messages, so the log names the exact problem.
    // Only a valid key clears problem_ and makes usable() true.
    if (key_.empty()) {
        problem_ = "XOR_KEY is not configured";
    } else if (key_.size() != XOR_KEY_LENGTH || !std::all_of(key_.begin(), key_.end(), [](char c) {
                   return c >= 0x20 && c < 0x7F;
               })) {
        problem_ = "XOR_KEY must be 32 printable ASCII characters";
    } else {
        problem_.clear();
    }
}

std::string LayoutCipher::encrypt_data(std::string_view text) const {
    if (!usable()) {
        throw std::runtime_error(problem_);
    }
    return encode_base64(xor_with_key(text, key_));
}

std::string LayoutCipher::decrypt_data(std::string_view data) const {
    // Empty input returns empty before the key is checked, and every failure also returns empty,
    // so a caller cannot tell a failed read from an empty document.
    if (data.empty()) {
        return {};
    }
    try {
        if (!usable()) {
            throw ScrambleError(problem_);
        }
        std::string plain = xor_with_key(decode_base64_lenient(data), key_);
        if (!is_valid_utf8(plain)) {
            throw ScrambleError("invalid UTF-8 in the unscrambled text");
        }
        return plain;
    } catch (const std::exception& e) {
        log_line("[Security] Decryption failed: {}", e.what());
        return {};
    }
}

bool migrate_json_to_dat(const fs::path& json_file, const LayoutCipher& cipher) {
    try {
        const std::optional<std::string> text = read_file(json_file);
        if (!text) {
            throw std::runtime_error("cannot read the file");
        }
        // A byte-order mark is not JSON; the plug-in's reader would reject the file too.
        if (text->rfind("\xEF\xBB\xBF", 0) == 0 || !nlohmann::json::accept(*text)) {
            log_line("[Security] Skipping invalid JSON: {}", json_file.string());
            return false;
        }
        fs::path target = json_file;
        target.replace_extension(".dat");
        // The scrambled copy replaces any earlier .dat of the same name in one step.
        write_file_atomically(target, cipher.encrypt_data(*text));
        const std::optional<std::string> stored = read_file(target);
        // decrypt_data answers "" on any failure, so damage, a bad key or an unreadable file makes
        // this comparison fail and the .json is kept.
        if (!stored || cipher.decrypt_data(*stored) != *text) {
            log_line("[Security] Verification failed for {}", target.string());
            return false;
        }
        // Removal comes only after verification. If it throws, the catch below reports false
        // although the .dat already exists.
        fs::remove(json_file);
        log_line("[Security] Migrated {} to .dat", json_file.filename().string());
        return true;
    } catch (const std::exception& e) {
        log_line("[Security] Migration error for {}: {}", json_file.string(), e.what());
        return false;
    }
}

int run_migration(const fs::path& bridge_dir, const LayoutCipher& cipher) {
    std::error_code ec;
    const fs::path folder = bridge_dir / BRIDGE_AIRCRAFT_FOLDER;
    if (bridge_dir.empty() || !fs::is_directory(folder, ec)) {
        return 0;
    }
    // Names are gathered before migrating because each migration adds a .dat and removes a .json
    // in this same folder, which would otherwise change while it is being iterated.
    std::vector<fs::path> candidates;
    // With ec passed, a folder that cannot be opened yields an empty range instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string ext = entry.path().extension().string();
        // Lowercasing lets ".JSON" or ".Json" count as layout files.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".json") {
            candidates.push_back(entry.path());
        }
    }
    int migrated = 0;
    for (const fs::path& file : candidates) {
        migrated += migrate_json_to_dat(file, cipher) ? 1 : 0;
    }
    if (migrated > 0) {
        log_line("[Security] Migrated {} aircraft configuration files.", migrated);
    }
    return migrated;
}

}  // namespace korvane
