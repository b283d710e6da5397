/*
 * Writes the entries with libzip into a ZIP file inside a temporary folder and returns the
 * finished file's bytes; the folder is removed when the function returns. Names ending in "/"
 * become folder entries. Symbolic links are stored as entries whose content is the target path,
 * marked with Unix link attributes.
 */
#include "support/zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace korvane::test {

std::string build_zip(const std::vector<ZipBuildEntry>& entries) {
    TempDir dir;
    const auto file = dir / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    // Sources must stay alive until zip_close, so every content is kept here.
    std::vector<std::string> keep;
    // Reserving up front means push_back never reallocates. The buffers handed to
    // zip_source_buffer therefore keep their addresses, including short strings whose bytes live
    // inside the string object itself.
    keep.reserve(entries.size());
    for (const auto& entry : entries) {
        if (!entry.name.empty() && entry.name.back() == '/') {
            if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                zip_discard(archive);
                throw std::runtime_error("zip_dir_add failed for " + entry.name);
            }
            continue;
        }
        keep.push_back(entry.symlink_target ? *entry.symlink_target : entry.content);
        zip_source_t* source =
            zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t index = source == nullptr
                                      ? -1
                                      : zip_file_add(archive, entry.name.c_str(), source,
                                                     ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            if (source != nullptr) {
                // A source that a failed zip_file_add did not take over is still owned here and
                // must be freed.
                zip_source_free(source);
            }
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed for " + entry.name);
        }
        if (entry.symlink_target) {
            // The upper 16 bits carry the Unix mode: file type symbolic link, with 0777
            // permissions.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, (0120777U) << 16);
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("zip_close failed");
    }
    return read_text(file);
}

}  // namespace korvane::test
