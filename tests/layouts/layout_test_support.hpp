// Test helper for the layout tests: a log capture and the test key.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

inline constexpr const char* TEST_XOR_KEY = "0123456789abcdefghijABCDEFGHIJ!?";

}  // namespace korvane::test
