/*
 * Tests the version comparison and build-number helpers. Leading non-digit prefixes such as v, "V
 * " and # are skipped, and underscores separate parts like dots. Numeric parts compare as numbers,
 * so 1.10 beats 1.2, while letters compare by character code and rank above digits. A remote with
 * more parts counts as newer, and empty text on either side never does. A part too big to compare
 * falls back to whether the texts differ.
 */
#include "addons/version_compare.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct VersionCase {
    const char* local;
    const char* remote;
    bool newer;
};

TEST(IsNewVersionAvailable, ComparesVersionTexts) {
    const VersionCase cases[] = {
        {"2.8.12", "2.9.0", true},
        {"2.9.0", "2.8.12", false},
        {"v2.9", "2.9.1", true},
        {"2.9", "v2.9.1", true},
        {"2.9.1", "2.9", false},
        {"2.9", "2.9.1", true},
        {"2.9.0", "2.9", false},
        {"1.2", "1.10", true},
        {"2025.10.01", "1.3", true},
        {"2025.10.01", "2026.01.01", true},
        {"2026.01.01", "2025.10.01", false},
        {"2.9", "2.9", false},
        {"", "2.9", false},
        {"2.9", "", false},
        {"1.0_2", "1.0.3", true},
        {"1.0b", "1.0c", true},
        {"1.0B", "1.0a", true},  // by character code: upper case ranks below lower case
        {"1.0a", "1.0B", false},
        {"1.9", "1.a", true},  // letters rank above digits
        {"V 3.1", "#3.2", true},
        {"1.0", "1.0.0.0", true},
        {"99999999999999999999999", "1", true},  // too big to compare: texts differ
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_new_version_available(c.local, c.remote), c.newer)
            << c.local << " -> " << c.remote;
    }
}

// The number is the digits after the last dot, or the whole text when there is no dot; letters or
// an empty tail give nothing.
TEST(BuildNumber, IsTheIntegerAfterTheLastDot) {
    EXPECT_EQ(build_number("2026.02.28.40"), 40);
    EXPECT_EQ(build_number("2026.03.01.41"), 41);
    EXPECT_EQ(build_number("0.0.0.0"), 0);
    EXPECT_EQ(build_number("7"), 7);
    EXPECT_FALSE(build_number("2026.02.28.beta").has_value());
    EXPECT_FALSE(build_number("1.").has_value());
}

}  // namespace
}  // namespace korvane
