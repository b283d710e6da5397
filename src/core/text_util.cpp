/*
 * Checks and cleans UTF-8 bytes through one shared routine that measures the well-formed sequence
 * starting at a given offset. Both public functions walk the input from the front. Validation
 * stops at the first sequence measured as zero, while cleaning copies each measured sequence and
 * steps over a single byte otherwise.
 */
#include "core/text_util.hpp"

namespace korvane {

namespace {

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    // The caller must pass i below bytes.size(). Lead bytes C0, C1 and F5 and above, and stray
    // continuation bytes 80 to BF, leave length at 0.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;   // allowed range of the second byte (rules out overlong
    unsigned char high = 0xBF;  // forms, surrogates and code points past U+10FFFF)
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Example: E0 80 80 fails because the second byte must be at least A0, and ED A0 80 fails
        // because it must be at most 9F.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || i + length > bytes.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (const std::size_t length = utf8_sequence_length(bytes, i); length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Example: bytes E2 82 41 keep only 41. E2 starts a three-byte sequence that 41 cuts
            // short, and 82 cannot lead one.
            ++i;
        }
    }
    return out;
}

}  // namespace korvane
