/*
 * Reads a whole file in binary mode into a string, returning nothing when it cannot be opened or
 * the read fails.
 */
#include "core/file_util.hpp"

#include <fstream>
#include <sstream>

namespace korvane {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

}  // namespace korvane
