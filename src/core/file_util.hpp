// Any thread. Small file helpers; failures are reported by exceptions of std::filesystem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Writes to a temporary file beside `target`, flushes it to disk and renames it over the
// target, so a crash or a full disk never leaves a half-written file in place of a good one.
// Throws std::filesystem::filesystem_error on failure (the target is then untouched).
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace korvane
