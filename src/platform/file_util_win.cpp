/*
 * Replaces a file's content on Windows. It writes a randomly suffixed sibling with a binary stream
 * and moves it over the target, removing the sibling when either step fails.
 */
#include <windows.h>

#include <fstream>
#include <random>
#include <system_error>

#include "core/file_util.hpp"

namespace korvane {

void write_file_atomically(const std::filesystem::path& target, std::string_view content) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::filesystem::path tmp = target;
    tmp += ".tmp" + std::to_string(rng() % 1000000);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            throw std::filesystem::filesystem_error("cannot write temporary file", tmp,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    // REPLACE_EXISTING lets the move overwrite the target. WRITE_THROUGH makes the call return
    // only after the move has been flushed to disk.
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw std::filesystem::filesystem_error(
            "cannot replace file", target,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
}

}  // namespace korvane
