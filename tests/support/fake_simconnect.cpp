/*
 * Backs the SimConnect interface with a FakeSimulator that the test and each session share through
 * a shared_ptr. FakeSimConnect::open counts each attempt and either throws or hands out a
 * FakeSession. Every session call locks the simulator's mutex, consults its values or fail flags,
 * and records writes, fired events and closes there. Handles are indexes into the session's own
 * name lists, so reads, writes and events are reported by name.
 */
#include "support/fake_simconnect.hpp"

#include <stdexcept>

namespace korvane::test {

namespace {

class FakeSession final : public platform::SimConnectSession {
  public:
    explicit FakeSession(std::shared_ptr<FakeSimulator> sim) : sim_(std::move(sim)) {}

    void create_request_layer(std::chrono::milliseconds max_age) override {
        std::lock_guard lock(sim_->mutex);
        sim_->request_max_age = max_age;
    }
    void create_event_layer() override {}

    // Each successful lookup appends the name, so asking twice for one name gives two different
    // handles; the handle is the name's index.
    std::optional<platform::SimVarHandle> find_variable(std::string_view name) override {
        std::lock_guard lock(sim_->mutex);
        if (sim_->unknown_variables.contains(std::string(name))) {
            return std::nullopt;
        }
        variables_.emplace_back(name);
        return static_cast<platform::SimVarHandle>(variables_.size() - 1);
    }
    std::optional<platform::SimValue> read_variable(platform::SimVarHandle variable) override {
        std::lock_guard lock(sim_->mutex);
        if (sim_->fail_reads) {
            throw std::runtime_error("connection lost");
        }
        // at throws for a handle this session never issued.
        const auto it = sim_->values.find(variables_.at(variable));
        if (it == sim_->values.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    void write_variable(platform::SimVarHandle variable, double value) override {
        std::lock_guard lock(sim_->mutex);
        if (sim_->fail_writes) {
            throw std::runtime_error("write refused");
        }
        sim_->writes.emplace_back(variables_.at(variable), value);
    }
    std::optional<platform::SimEventHandle> find_event(std::string_view name) override {
        std::lock_guard lock(sim_->mutex);
        if (sim_->unknown_events.contains(std::string(name))) {
            return std::nullopt;
        }
        events_.emplace_back(name);
        return static_cast<platform::SimEventHandle>(events_.size() - 1);
    }
    void fire_event(platform::SimEventHandle event, std::optional<std::int32_t> value) override {
        std::lock_guard lock(sim_->mutex);
        // An event "X" fired with value 5 is recorded as "X=5", and one fired without a value as
        // just "X".
        sim_->fired.push_back(events_.at(event) +
                              (value ? "=" + std::to_string(*value) : std::string()));
    }
    void close() noexcept override {
        std::lock_guard lock(sim_->mutex);
        ++sim_->closes;
    }

  private:
    std::shared_ptr<FakeSimulator> sim_;
    std::vector<std::string> variables_;
    std::vector<std::string> events_;
};

}  // namespace

std::unique_ptr<platform::SimConnectSession> FakeSimConnect::open(std::string_view) {
    std::lock_guard lock(sim_->mutex);
    // Counted before the failure check, so refused opens are counted too.
    ++sim_->opens;
    if (sim_->fail_open) {
        throw std::runtime_error("no simulator answers");
    }
    return std::make_unique<FakeSession>(sim_);
}

}  // namespace korvane::test
