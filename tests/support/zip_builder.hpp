// Test thread. Builds ZIP archives in memory for installer tests; throws std::runtime_error when
// libzip fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// A name ending in "/" is a folder entry; with `symlink_target` the entry is a Unix symbolic
// link pointing there.
struct ZipBuildEntry {
    std::string name;
    std::string content;
    std::optional<std::string> symlink_target;
};

std::string build_zip(const std::vector<ZipBuildEntry>& entries);

}  // namespace korvane::test
