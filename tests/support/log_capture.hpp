// Test helper: routes the log into a queue for the capture's lifetime (debug lines kept) and
// keeps every line it has seen.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

class LogCapture {
  public:
    LogCapture() { install_logger(&logger_); }
    ~LogCapture() { install_logger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() {
        for (auto& line : logger_.drain()) {
            seen_.push_back(std::move(line));
        }
        return seen_;
    }
    std::size_t count(const std::string& text) {
        const auto& all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool has(const std::string& text) { return count(text) > 0; }

  private:
    TempDir dir_;
    std::atomic<bool> debug_{true};
    QueueLogger logger_{debug_, dir_ / "logs"};
    std::vector<std::string> seen_;
};

}  // namespace korvane::test
