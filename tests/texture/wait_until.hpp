// Test helper: polls a condition until it holds or the time-out passes.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::test {

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvane::test
