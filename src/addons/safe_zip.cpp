/*
 * Unpacks an in-memory ZIP archive with libzip and keeps every written file inside a target folder
 * and under limits on entry count and total size. The constructor opens the buffer and records
 * each entry's name, declared size, directory flag and Unix symlink flag. extract_all checks the
 * declared total, maps each name through confined_path and streams files through extract_entry,
 * which adds the bytes it produces to written_. Names that are absolute, start with a drive,
 * contain "..", a colon or NUL, resolve to nothing, or pass through an existing symbolic link on
 * disk are skipped and listed in the report, and extraction continues.
 */
#include "addons/safe_zip.hpp"

#include <zip.h>

#include <array>
#include <cctype>
#include <fstream>
#include <system_error>

#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Unix mode bits sit in the upper 16 bits of the external attributes; this mask selects the
// file-type field.
constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// True for a name such as "C:foo", whose second character is a colon after a letter.
bool is_drive_letter(std::string_view piece) {
    return piece.size() >= 2 && piece[1] == ':' &&
           std::isalpha(static_cast<unsigned char>(piece[0])) != 0;
}

}  // namespace

// Splits on both separators and drops empty and "." pieces, so "a//./b" gives a/b, while "./"
// gives an empty path and is refused. Looping while start <= size processes the last piece.
std::optional<fs::path> safe_relative_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\' || is_drive_letter(name)) {
        return std::nullopt;
    }
    fs::path result;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view piece = name.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") {
            continue;
        }
        // A colon inside a piece names a drive or an alternate data stream on Windows.
        if (piece == ".." || piece.find(':') != std::string_view::npos ||
            piece.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        result /= fs::path(std::string(piece));
    }
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

std::optional<fs::path> confined_path(const fs::path& base, std::string_view relative) {
    const auto rel = safe_relative_path(relative);
    if (!rel) {
        return std::nullopt;
    }
    fs::path current = base;
    // Each prefix is checked on disk; a prefix that does not exist yet reads as not a link.
    for (const auto& piece : *rel) {
        current /= piece;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(current, ec))) {
            return std::nullopt;
        }
    }
    return current;
}

struct ZipReader::Handle {
    zip_t* archive = nullptr;
    ~Handle() {
        // zip_discard closes the read-only archive without writing anything.
        if (archive != nullptr) {
            zip_discard(archive);
        }
    }
};

ZipReader::ZipReader(std::string data, ZipLimits limits)
    : data_(std::move(data)), handle_(std::make_unique<Handle>()), limits_(limits) {
    // libzip reads zero bytes as an empty archive; a download that brought nothing is not one.
    if (data_.empty()) {
        throw ZipError("not a valid ZIP archive: no data");
    }
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0 the source reads data_ in place, so that buffer must stay unchanged while the
    // archive is open.
    zip_source_t* source = zip_source_buffer_create(data_.data(), data_.size(), 0, &error);
    if (source == nullptr) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError("cannot read archive: " + text);
    }
    handle_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (handle_->archive == nullptr) {
        // libzip did not take ownership of the source on failure, so it is freed here; on success
        // the archive owns it.
        zip_source_free(source);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError("not a valid ZIP archive: " + text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
    // A negative count, which libzip returns on error, is refused like an over-limit one.
    if (count < 0 || static_cast<std::uint64_t>(count) > limits_.max_entries) {
        throw ZipError("archive refused: more than " + std::to_string(limits_.max_entries) +
                       " entries");
    }
    entries_.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(handle_->archive, i, 0, &st) != 0 || st.name == nullptr) {
            throw ZipError("damaged archive entry " + std::to_string(i));
        }
        ZipEntry entry;
        entry.index = i;
        entry.name = st.name;
        // A missing size counts as 0, so the declared-total check can undercount; extract_entry
        // counts the real bytes.
        entry.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
        entry.is_dir = !entry.name.empty() && entry.name.back() == '/';
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(handle_->archive, i, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // For example, attributes 0xA1FF0000 shift to 0120777, whose type field 0120000 marks
            // a link.
            entry.is_symlink = ((attributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK;
        }
        entries_.push_back(std::move(entry));
    }
}

ZipReader::~ZipReader() = default;

void ZipReader::extract_entry(const ZipEntry& entry, const fs::path& destination) {
    if (entry.is_symlink) {
        throw ZipError("refusing symbolic link entry " + entry.name);
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(handle_->archive, entry.index, 0));
    if (!file) {
        throw ZipError("cannot open archive entry " + entry.name + ": " +
                       zip_strerror(handle_->archive));
    }
    std::error_code ec;
    // An existing link at the destination is removed so the write replaces it and does not follow
    // it.
    if (fs::is_symlink(fs::symlink_status(destination, ec))) {
        fs::remove(destination, ec);
    }
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw ZipError("cannot write " + destination.string());
    }
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw ZipError("cannot read archive entry " + entry.name + ": " +
                           zip_file_strerror(file.get()));
        }
        if (n == 0) {
            break;
        }
        // The declared sizes can lie; the bytes actually produced are what count.
        written_ += static_cast<std::uint64_t>(n);
        // written_ accumulates across entries and across calls; on overflow the partial file is
        // deleted before the throw.
        if (written_ > limits_.max_total_bytes) {
            out.close();
            fs::remove(destination, ec);
            throw ZipError("archive refused: unpacks to more than " +
                           std::to_string(limits_.max_total_bytes) + " bytes");
        }
        out.write(buffer.data(), static_cast<std::streamsize>(n));
        if (!out) {
            throw ZipError("cannot write " + destination.string());
        }
    }
}

ZipExtractReport ZipReader::extract_all(const fs::path& target) {
    // Declared sizes are summed first, so an archive that is too large is refused before anything
    // touches the disk.
    std::uint64_t declared = 0;
    for (const auto& entry : entries_) {
        declared += entry.size;
        if (declared > limits_.max_total_bytes) {
            throw ZipError("archive refused: unpacks to more than " +
                           std::to_string(limits_.max_total_bytes) + " bytes");
        }
    }
    fs::create_directories(target);
    ZipExtractReport report;
    for (const auto& entry : entries_) {
        const auto destination =
            entry.is_symlink ? std::nullopt : confined_path(target, entry.name);
        if (!destination) {
            log_line("[Zip] Refused unsafe archive entry: {}", entry.name);
            report.refused.push_back(entry.name);
            continue;
        }
        if (entry.is_dir) {
            fs::create_directories(*destination);
            continue;
        }
        // Parent folders are created because an archive need not list directory entries for them.
        fs::create_directories(destination->parent_path());
        extract_entry(entry, *destination);
        ++report.files;
    }
    return report;
}

}  // namespace korvane
