/*
 * Checks the order in which CommandDispatcher routes a command name. A named handler comes first,
 * then an alias run as an X-Plane command, then the fallback of whichever simulator is active. The
 * fixture replaces every route with a lambda that records a tag in calls, so each case reduces to
 * the list of tags one dispatch produced. A QueueLogger captures output so the debug line for an
 * ignored alias can be counted at the end.
 */
#include "server/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/logger.hpp"

namespace korvane {
namespace {

using nlohmann::json;

// Runs one dispatch to completion and tells which route took the command.
class Routes : public ::testing::Test {
  protected:
    std::vector<std::string> calls;
    CommandDispatcher dispatcher;
    std::atomic<bool> debug{true};
    // Debug is on so DEBUG lines reach the queue and can be drained later.
    QueueLogger logger{debug, "/nonexistent-logs"};

    void SetUp() override {
        // The logger is installed for the whole process. TearDown removes it so no later code
        // writes into this fixture's logger after it is destroyed.
        install_logger(&logger);
        dispatcher.COMMAND_HANDLERS["named"] = [this](const json&, const ClientPtr&,
                                                      CommandContext&) -> asio::awaitable<void> {
            calls.push_back("handler");
            co_return;
        };
        dispatcher.SIMLOAD_COMMANDS["pause_alias"] = "sim/operation/pause_toggle";
        dispatcher.SIMLOAD_COMMANDS["named"] = "never/used";  // the handler table wins
        dispatcher.execute_xplane_command = [this](const std::string& path) {
            calls.push_back("cmnd " + path);
        };
        dispatcher.xplane_fallback = [this](const std::string& name, const json&,
                                            const CommandContext&) {
            calls.push_back("xp " + name);
        };
        dispatcher.msfs_fallback = [this](const std::string& name, const json&,
                                          const CommandContext&) {
            calls.push_back("msfs " + name);
        };
    }
    void TearDown() override { install_logger(nullptr); }

    // A fresh io_context per call makes io.run() return only after the dispatch coroutine
    // finishes, so calls is complete on return. The completion handler rethrows, so an exception
    // inside dispatch fails the test instead of being dropped.
    void run(const std::string& name, bool xp_active, const std::string& sim) {
        asio::io_context io;
        CommandContext ctx;
        ctx.xp_active = xp_active;
        ctx.sim_active_str = sim;
        // No client is passed (nullptr). None of the recording routes touch it.
        const json message{{"command", name}};
        asio::co_spawn(io, dispatcher.dispatch(name, message, nullptr, ctx),
                       [](std::exception_ptr e) {
                           if (e) {
                               std::rethrow_exception(e);
                           }
                       });
        io.run();
    }
};

TEST_F(Routes, HandlersThenAliasesThenTheActiveSimulatorsFallback) {
    struct Case {
        const char* name;
        bool xp_active;
        const char* sim;
        std::vector<std::string> expected;
    };
    // The alias row with MSFS active records nothing, and the last row shows that with no active
    // simulator an unknown command reaches no fallback.
    const std::vector<Case> cases = {
        {"named", false, "none", {"handler"}},
        {"pause_alias", true, "xplane", {"cmnd sim/operation/pause_toggle"}},
        {"pause_alias", false, "msfs", {}},  // an alias never reaches MSFS
        {"inc_hdg", true, "xplane", {"xp inc_hdg"}},
        {"inc_hdg", false, "msfs", {"msfs inc_hdg"}},
        {"inc_hdg", false, "none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.sim);
        calls.clear();
        run(c.name, c.xp_active, c.sim);
        EXPECT_EQ(calls, c.expected);
    }
    // Only the row with pause_alias and xp_active false hits the ignore branch, so the debug line
    // appears exactly once across all cases.
    const auto lines = logger.drain();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "DEBUG: Ignoring pause_alias - X-Plane not active"),
        1);
}

}  // namespace
}  // namespace korvane
