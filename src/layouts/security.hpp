// Any thread. Scrambled storage of layout documents (XOR with the shared key, then Base64) and
// the one-off migration of plain ".json" layout files to scrambled ".dat" files. Scrambling
// throws std::runtime_error when the key is not usable; unscrambling and the migration log
// their failure and return an empty text or false.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t XOR_KEY_LENGTH = 32;

// The key shared with the bridge plug-in. A missing or malformed key makes every operation
// fail with a message naming the problem, never fall back to another key.
class LayoutCipher {
  public:
    LayoutCipher() = default;
    explicit LayoutCipher(std::string key);

    // Empty when the key is usable, otherwise why not.
    const std::string& key_problem() const { return problem_; }
    bool usable() const { return problem_.empty(); }

    // UTF-8 text -> ASCII Base64 of the XOR-ed bytes; "" for "". Throws when the key is not
    // usable.
    std::string encrypt_data(std::string_view text) const;
    // The reverse; on any error logs "[Security] Decryption failed: {error}" and returns "".
    std::string decrypt_data(std::string_view data) const;

  private:
    std::string key_;
    std::string problem_ = "XOR_KEY is not configured";
};

// Thrown by decoding helpers; exposed for tests of the decoder's strictness.
struct ScrambleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Base64 decoding that skips characters outside the alphabet but insists on correct padding.
std::string decode_base64_lenient(std::string_view text);
std::string encode_base64(std::string_view bytes);

bool migrate_json_to_dat(const std::filesystem::path& json_file, const LayoutCipher& cipher);
// Migrates every ".json" file (any case) of `bridge_dir`/Aircraft; returns how many succeeded.
int run_migration(const std::filesystem::path& bridge_dir, const LayoutCipher& cipher);

}  // namespace korvane
