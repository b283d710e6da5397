// Test helper: an in-memory simulator behind the SimConnect interface. Any thread (one mutex).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/simconnect.hpp"

namespace korvane::test {

struct FakeSimulator {
    mutable std::mutex mutex;
    // Variable name ("TURB ENG N1:1") -> current value; a name not here has no value.
    std::map<std::string, platform::SimValue> values;
    std::set<std::string> unknown_variables;
    std::set<std::string> unknown_events;
    // "EVENT" or "EVENT=value", in order.
    std::vector<std::string> fired;
    std::vector<std::pair<std::string, double>> writes;
    bool fail_open = false;
    bool fail_reads = false;
    bool fail_writes = false;
    int opens = 0;
    int closes = 0;
    std::chrono::milliseconds request_max_age{0};

    void set(const std::string& name, platform::SimValue value) {
        std::lock_guard lock(mutex);
        values[name] = std::move(value);
    }
    std::vector<std::string> fired_events() const {
        std::lock_guard lock(mutex);
        return fired;
    }
    std::vector<std::pair<std::string, double>> written() const {
        std::lock_guard lock(mutex);
        return writes;
    }
};

class FakeSimConnect final : public platform::SimConnectLibrary {
  public:
    explicit FakeSimConnect(std::shared_ptr<FakeSimulator> sim, bool available = true)
        : sim_(std::move(sim)), available_(available) {}
    bool available() const override { return available_; }
    std::unique_ptr<platform::SimConnectSession> open(std::string_view client_name) override;

  private:
    std::shared_ptr<FakeSimulator> sim_;
    bool available_;
};

}  // namespace korvane::test
