// Any thread (one archive per thread). Reading ZIP archives that come from the internet and
// unpacking them without ever writing outside the chosen folder. Failures throw ZipError with
// a readable text; unsafe entries are skipped and reported, never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An archive may unpack to at most this many bytes and hold at most this many entries; past
// either it is refused as a zip bomb. Add-on packages are a few hundred megabytes at most.
inline constexpr std::uint64_t ZIP_MAX_TOTAL_BYTES = 4ULL * 1024 * 1024 * 1024;  // 4 GiB
inline constexpr std::uint64_t ZIP_MAX_ENTRIES = 100'000;

struct ZipLimits {
    std::uint64_t max_total_bytes = ZIP_MAX_TOTAL_BYTES;
    std::uint64_t max_entries = ZIP_MAX_ENTRIES;
};

// A relative path from an archive or a published list, in this platform's form, when it stays
// inside whatever folder it is joined to: "\" counts as a separator; absolute paths, drive
// letters ("C:"), ".." steps and empty results are refused. "." steps are dropped.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// `base` joined with `relative` when that is safe (see above) and no folder on the way that
// already exists below `base` is a symbolic link (which could lead the write elsewhere).
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& base,
                                                   std::string_view relative);

struct ZipEntry {
    std::uint64_t index = 0;
    std::string name;        // as stored in the archive
    std::uint64_t size = 0;  // declared uncompressed size
    bool is_dir = false;
    bool is_symlink = false;
};

// What an extraction did: files written and entries refused as unsafe.
struct ZipExtractReport {
    std::size_t files = 0;
    std::vector<std::string> refused;
};

class ZipReader {
  public:
    // Opens an archive held in memory (the buffer is kept by the reader). Throws ZipError when
    // it is not a ZIP archive or holds more entries than `limits` allow.
    explicit ZipReader(std::string data, ZipLimits limits = {});
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Writes one entry's content to `destination` (replacing it), counting its bytes against the
    // archive's budget. Throws ZipError past the budget or on a read/write failure.
    void extract_entry(const ZipEntry& entry, const std::filesystem::path& destination);

    // Unpacks every safe entry below `target` (created when missing). Entries with unsafe names
    // and symbolic links are refused (listed in the report, one log line each). The declared
    // sizes are checked against the budget before anything is written.
    ZipExtractReport extract_all(const std::filesystem::path& target);

  private:
    struct Handle;
    std::string data_;
    std::unique_ptr<Handle> handle_;
    std::vector<ZipEntry> entries_;
    ZipLimits limits_;
    std::uint64_t written_ = 0;
};

}  // namespace korvane
