#include "core/logger.hpp"

#include <gtest/gtest.h>

TEST(LoggerSmoke, Builds) { EXPECT_TRUE(korvane::is_debug_chunk("[DEBUG] x")); }
