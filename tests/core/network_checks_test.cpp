/*
 * Tests the network checks: parsing /proc/net socket tables into local port, remote port, state
 * and inode; deciding which sockets hold their port; naming the owner of a port held by real
 * loopback sockets; and listing and logging port conflicts. The firewall tests drive
 * check_firewall_status and setup_firewall_rules through FakeShell, whose scripted rounds answer
 * each rule query once per verification pass. LogCapture installs a debug-mode logger and reads
 * back the exact lines logged. The expected setup script text is pinned separately.
 */
#include "core/network_checks.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <deque>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "platform/socket_owner.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using platform::ProcNetSocket;
using platform::SocketKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owner name expected for this test binary's own sockets, so the binary must run under this name.
constexpr std::string_view TEST_PROCESS_NAME = "korvane_tests";

// --- /proc/net tables --------------------------------------------------------------------

constexpr std::string_view TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode";

// name becomes the test's suffix through the generator lambda that ends the instantiation. rows
// lists the sockets expected from line, in order.
struct TableCase {
    const char* name;
    std::string line;
    std::vector<ProcNetSocket> rows;
};

class ProcNetTable : public ::testing::TestWithParam<TableCase> {};

// Worked row: "0100007F:1F90 ... 0A ... 123456" gives local port 0x1F90 = 8080, remote port 0,
// state 0x0A and inode 123456. Both 8-digit and 32-digit addresses pass. A 3-digit port, a 7-digit
// address, a non-numeric inode, too few fields or a header line yield no row rather than an error.
TEST_P(ProcNetTable, ParsesRowsAndSkipsTheRest) {
    EXPECT_EQ(platform::parse_proc_net_table(GetParam().line), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcNetTable,
    ::testing::Values(
        TableCase{"header", std::string(TCP_HEADER), {}},
        TableCase{"ipv4_listener",
                  "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000  1000        0 123456 1 0000000000000000 100 0 0 10 0",
                  {{8080, 0, 0x0A, 123456}}},
        TableCase{"ipv4_established_hex_ports",
                  "  12: 0100007F:BF6D 0100007F:C001 01 00000000:00000000 00:00000000 "
                  "00000000  1000        0 98765 1 0000000000000000 20 4 30 10 -1",
                  {{0xBF6D, 0xC001, 0x01, 98765}}},
        TableCase{"ipv6_listener",
                  "   3: 00000000000000000000000000000000:C351 "
                  "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000   107        0 42 1 0000000000000000 100 0 0 10 0",
                  {{50001, 0, 0x0A, 42}}},
        TableCase{"udp_row",
                  " 1234: 00000000:BF6D 00000000:0000 07 00000000:00000000 00:00000000 "
                  "00000000  1000        0 777 2 0000000000000000 0",
                  {{49005, 0, 0x07, 777}}},
        TableCase{"time_wait_without_inode",
                  "   5: 0100007F:1F90 0100007F:D2F0 06 00000000:00000000 03:00000F2A "
                  "00000000     0        0 0 3 0000000000000000",
                  {{8080, 0xD2F0, 0x06, 0}}},
        TableCase{"short_line", "   0: 0100007F:1F90 00000000:0000 0A", {}},
        TableCase{"bad_port_width",
                  "   0: 0100007F:1F9 00000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000  1000        0 1 1",
                  {}},
        TableCase{"bad_address_width",
                  "   0: 100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000  1000        0 1 1",
                  {}},
        TableCase{"non_numeric_inode",
                  "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000  1000        0 x1 1",
                  {}},
        TableCase{"garbage", "hello world this line has ten or more fields in it , yes", {}},
        TableCase{"whole_table",
                  std::string(TCP_HEADER) +
                      "\n   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                      "00000000  1000        0 11 1\n"
                      "   1: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 "
                      "00000000  1000        0 22 1\n",
                  {{8080, 0, 0x0A, 11}, {80, 0, 0x0A, 22}}}),
    [](const auto& info) { return std::string(info.param.name); });

// For streams, only LISTEN and CLOSE (bound but not yet listening) hold the local port, while
// connected and time-wait sockets do not. Datagram sockets hold it in any state.
TEST(ProcNetTable, OnlyListeningOrUnconnectedStreamsHoldTheirPort) {
    struct Case {
        ProcNetSocket socket;
        bool holds_stream;
    };
    const Case cases[] = {
        {{8080, 0, platform::TCP_STATE_LISTEN, 1}, true},
        {{8080, 0, platform::TCP_STATE_CLOSE, 1}, true},  // bound, not yet listening
        {{8080, 51000, 0x01, 1}, false},                  // established
        {{8080, 51000, 0x06, 0}, false},                  // time wait
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::holds_local_port(c.socket, SocketKind::Stream), c.holds_stream)
            << "state " << c.socket.state;
        EXPECT_TRUE(platform::holds_local_port(c.socket, SocketKind::Datagram));
    }
}

// --- real sockets of this process ------------------------------------------------------------

struct HeldSockets {
    // Declared first because members are built in declaration order and both sockets need the
    // context.
    asio::io_context context;
    // Port 0 lets the OS pick a free loopback port. The asio acceptor constructor opens, binds and
    // listens, so the port shows as LISTEN.
    asio::ip::tcp::acceptor listener{context, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    // The bound, unconnected UDP socket holds its port as a datagram socket.
    asio::ip::udp::socket datagram{context, {asio::ip::make_address_v4("127.0.0.1"), 0}};

    int tcp_port() const { return listener.local_endpoint().port(); }
    int udp_port() const { return datagram.local_endpoint().port(); }
};

// The probe closes on return, leaving a port the OS just handed out that nothing in this process
// holds.
int free_tcp_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// The protocol defaults to "tcp". A port held only over the other protocol, an unknown protocol,
// port 0 and out-of-range 70000 all give an empty owner.
TEST(PortOwner, NamesThisProcessForItsOwnSocketsOnlyOverTheirProtocol) {
    HeldSockets held;
    EXPECT_EQ(get_port_owner(held.tcp_port(), "tcp"), TEST_PROCESS_NAME);
    EXPECT_EQ(get_port_owner(held.tcp_port()), TEST_PROCESS_NAME);  // tcp by default
    EXPECT_EQ(get_port_owner(held.udp_port(), "udp"), TEST_PROCESS_NAME);
    EXPECT_EQ(get_port_owner(held.udp_port(), "tcp"), "");
    EXPECT_EQ(get_port_owner(held.tcp_port(), "udp"), "");
    EXPECT_EQ(get_port_owner(held.tcp_port(), "sctp"), "");
    EXPECT_EQ(get_port_owner(0, "tcp"), "");
    EXPECT_EQ(get_port_owner(70000, "tcp"), "");
}

TEST(PortOwner, FreePortHasNoOwner) {
    EXPECT_EQ(get_port_owner(free_tcp_port(), "tcp"), "");
}

// The client's ephemeral local port belongs to an established connection and has no owner, while
// the listener keeps its port. accepted stays alive so the connection remains open during both
// checks.
TEST(PortOwner, ClientEndOfAConnectionDoesNotHoldItsPort) {
    HeldSockets held;
    asio::ip::tcp::socket client(held.context);
    client.connect(
        {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(held.tcp_port())});
    asio::ip::tcp::socket accepted = held.listener.accept();
    EXPECT_EQ(get_port_owner(client.local_endpoint().port(), "tcp"), "");
    EXPECT_EQ(get_port_owner(held.tcp_port(), "tcp"), TEST_PROCESS_NAME);
}

// The WebSocket port passed in comes first with this process as owner. Any further entries may
// only be MY_PORT, then DISCOVERY_BROADCAST_PORT, held by something else on the host, each with a
// non-empty owner.
TEST(PortConflicts, WebSocketPortComesFirstAndOnlyHeldPortsAreListed) {
    HeldSockets held;
    const PortConflicts conflicts = get_all_port_conflicts(held.tcp_port());
    ASSERT_FALSE(conflicts.empty());
    EXPECT_EQ(conflicts[0], (std::pair<int, std::string>{held.tcp_port(), "korvane_tests"}));
    // Whatever else the machine runs may hold the fixed ports; they follow in check order.
    std::vector<int> rest;
    for (std::size_t i = 1; i < conflicts.size(); ++i) {
        rest.push_back(conflicts[i].first);
        EXPECT_FALSE(conflicts[i].second.empty());
    }
    // Every order the rest may take, so the test passes whichever fixed ports the host happens to
    // hold.
    const std::vector<std::vector<int>> allowed = {
        {}, {MY_PORT}, {DISCOVERY_BROADCAST_PORT}, {MY_PORT, DISCOVERY_BROADCAST_PORT}};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), rest), allowed.end());

    // A port nothing holds must not be listed, though fixed ports held elsewhere still may be.
    const int free_port = free_tcp_port();
    const PortConflicts none_on_ws = get_all_port_conflicts(free_port);
    for (const auto& [port, owner] : none_on_ws) {
        EXPECT_NE(port, free_port);
    }
}

// An empty list logs nothing. Otherwise two lines of 56 '!' frame the block, with one line per
// conflict in input order between a header and a footer.
TEST(PortConflicts, LogBlockListsEachConflictInOrder) {
    EXPECT_THAT(port_conflict_log_lines({}), IsEmpty());
    const std::string bangs(56, '!');
    EXPECT_THAT(
        port_conflict_log_lines({{8080, "nginx"}, {49005, "System"}}),
        ElementsAre(bangs, "CRITICAL: Port Conflict Detected!",
                    "  - Port 8080 is already used by: nginx",
                    "  - Port 49005 is already used by: System",
                    "The server may not function correctly until these ports are freed.", bangs));
}

// inet_pton returns 1 only for well-formed dotted IPv4 text; the address itself is streamed as the
// failure message.
TEST(LocalAddress, IsDottedIpv4Text) {
    const std::string ip = get_local_ip();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

// --- firewall ------------------------------------------------------------------------------

// Captures log lines exactly as printed (the window queue trims them): debug mode copies
// every line into the log file after a "[HH:MM:SS] " stamp.
class LogCapture {
  public:
    // Installed globally here and removed in the destructor, so every log_line during a test lands
    // in this capture's file.
    LogCapture() : logger_(debug_, dir_ / "logs") { install_logger(&logger_); }
    ~LogCapture() { install_logger(nullptr); }

    // Flushes so the file holds all lines logged so far. It then skips the header and cuts the
    // 11-character stamp from each line, so "[12:34:56] [Firewall] x" becomes "[Firewall] x".
    // std::min keeps substr from throwing on a line shorter than the stamp. The pos + 1 check
    // stops at the final newline, so no empty entry is added.
    std::vector<std::string> lines() {
        logger_.flush();
        const std::string text = test::read_text(logger_.log_file_path());
        std::vector<std::string> out;
        std::size_t pos = text.find('\n');  // after the file's header line
        while (pos != std::string::npos && pos + 1 < text.size()) {
            const std::size_t end = text.find('\n', pos + 1);
            const std::string line = text.substr(pos + 1, end - pos - 1);
            constexpr std::size_t stamp = std::string_view("[12:34:56] ").size();
            out.push_back(line.substr(std::min(stamp, line.size())));
            pos = end;
        }
        return out;
    }

  private:
    // dir_ and debug_ come before logger_ because its constructor uses both and members initialize
    // in declaration order.
    test::TempDir dir_;
    std::atomic<bool> debug_{true};
    QueueLogger logger_;
};

// Scripted shell: it answers only "show rule" queries for the known rule names and records each
// command, launched script and requested sleep. It never actually waits.
class FakeShell : public platform::FirewallShell {
  public:
    // Per rule: nullopt = netsh cannot be started, else its exit status and output.
    using Answer = std::optional<CommandResult>;
    std::deque<std::map<std::string, Answer>> rounds;  // one map per verification pass
    // With the default 42, the repair test sees the UAC prompt reported as shown and a wait before
    // re-verifying. The refusal test sets 5, which is logged as declined.
    std::intptr_t elevation_code = 42;
    bool elevation_throws = false;

    std::vector<std::string> commands;
    std::vector<std::filesystem::path> launched;
    std::vector<std::chrono::milliseconds> sleeps;

    std::optional<CommandResult> run_command(const std::string& command) override {
        commands.push_back(command);
        for (const std::string_view rule : FIREWALL_RULE_NAMES) {
            if (command ==
                "netsh advfirewall firewall show rule name=\"" + std::string(rule) + "\"") {
                // at() needs every rule in the current map, which answers() guarantees by filling
                // all five.
                const Answer answer = rounds.front().at(std::string(rule));
                // The round advances only after the last rule's query, and the final round is
                // never popped, so any later pass reuses it.
                if (rule == FIREWALL_RULE_NAMES.back() && rounds.size() > 1) {
                    rounds.pop_front();  // next pass sees the state after the repair
                }
                return answer;
            }
        }
        // Any other command fails the test and is answered as if netsh could not start.
        ADD_FAILURE() << "unexpected command " << command;
        return std::nullopt;
    }
    std::intptr_t launch_elevated(const std::filesystem::path& script) override {
        launched.push_back(script);
        if (elevation_throws) {
            // Lets a test reach the error path of setup_firewall_rules.
            throw std::runtime_error("shell unavailable");
        }
        return elevation_code;
    }
    void sleep(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }
};

// Exit status 0 with a rule listing counts as found.
const FakeShell::Answer PRESENT = platform::FirewallShell::CommandResult{
    0, "\r\nRule Name:                            x\r\nEnabled:    Yes\r\nOk.\r\n"};
// Exit status 0 but the no-match text still counts as missing.
const FakeShell::Answer MISSING_TEXT =
    platform::FirewallShell::CommandResult{0, "No rules match the specified criteria.\r\n"};
// A nonzero status counts as missing whatever the output says.
const FakeShell::Answer MISSING_STATUS = platform::FirewallShell::CommandResult{1, "Regel: x"};
// Status 0 with output of only whitespace and raw bytes and no rule listing also counts as
// missing.
const FakeShell::Answer MISSING_EMPTY =
    platform::FirewallShell::CommandResult{0, " \r\n\xff\xfe\xc0\x80\xed\xa0\x80\r\n"};
// No result at all makes the rule unknown rather than missing.
const FakeShell::Answer CANNOT_RUN = std::nullopt;

// Pairs the five answers with FIREWALL_RULE_NAMES in order; the array size must match the number
// of rule names.
std::map<std::string, FakeShell::Answer> answers(const std::array<FakeShell::Answer, 5>& per_rule) {
    std::map<std::string, FakeShell::Answer> out;
    for (std::size_t i = 0; i < FIREWALL_RULE_NAMES.size(); ++i) {
        out.emplace(FIREWALL_RULE_NAMES[i], per_rule[i]);
    }
    return out;
}

// Builds the expected per-rule details the same way: true found, false missing, nullopt not
// checkable.
std::map<std::string, std::optional<bool>> details(const std::array<std::optional<bool>, 5>& v) {
    std::map<std::string, std::optional<bool>> out;
    for (std::size_t i = 0; i < FIREWALL_RULE_NAMES.size(); ++i) {
        out.emplace(FIREWALL_RULE_NAMES[i], v[i]);
    }
    return out;
}

class FirewallCheck : public ::testing::Test {
  protected:
    // Defaults to Windows so the full check runs on any host, with the fixture's temp folder as
    // the script folder.
    FirewallContext context(platform::Os os = platform::Os::Windows) {
        return {&shell, folder.path(), "C:\\Korvane\\korvane-server.exe", os};
    }
    // Where setup_firewall_rules is expected to write its script.
    std::string bat_path() const { return (folder / "setup_firewall.bat").string(); }

    // Declared first, so the capture is installed before any check runs and removed only after the
    // other members are destroyed.
    LogCapture log;
    test::TempDir folder;
    FakeShell shell;
};

// With nothing missing, five queries suffice and no script is written or launched.
TEST_F(FirewallCheck, AllRulesPresentIsOkWithoutRepair) {
    shell.rounds = {answers({PRESENT, PRESENT, PRESENT, PRESENT, PRESENT})};
    const FirewallCheckResult result = check_firewall_status(context(), 8080);
    EXPECT_EQ(result, (FirewallCheckResult{"ok", details({true, true, true, true, true}), ""}));
    EXPECT_THAT(log.lines(), ElementsAre("[Firewall] Verifying rules...",
                                         "  [OK] Found: Korvane WebSocket (TCP-In)",
                                         "  [OK] Found: Korvane WebSocket (TCP-Out)",
                                         "  [OK] Found: Korvane Discovery (UDP-Out)",
                                         "  [OK] Found: Korvane UDP Recv (UDP-In)",
                                         "  [OK] Found: Korvane UDP Texture (UDP-Out)"));
    EXPECT_EQ(shell.commands.size(), 5U);
    EXPECT_TRUE(shell.launched.empty());
    EXPECT_FALSE(std::filesystem::exists(bat_path()));
}

// Details come from the only pass. The script is still written and launched once, but a refused
// elevation brings no wait and no re-check.
TEST_F(FirewallCheck, TwoMissingAndElevationRefused) {
    shell.rounds = {answers({PRESENT, MISSING_TEXT, PRESENT, MISSING_STATUS, PRESENT})};
    shell.elevation_code = 5;
    const FirewallCheckResult result = check_firewall_status(context(), 8080);
    EXPECT_EQ(result, (FirewallCheckResult{"missing_rules",
                                           details({true, false, true, false, true}), ""}));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("[Firewall] Verifying rules...", "  [OK] Found: Korvane WebSocket (TCP-In)",
                    "  [X] Missing: Korvane WebSocket (TCP-Out)",
                    "  [OK] Found: Korvane Discovery (UDP-Out)",
                    "  [X] Missing: Korvane UDP Recv (UDP-In)",
                    "  [OK] Found: Korvane UDP Texture (UDP-Out)",
                    "[Firewall] 2 rule(s) missing. Attempting automatic setup...",
                    "[Firewall] Requesting administrator privileges to add firewall rules...",
                    "[Firewall] Elevation declined or failed (code: 5).",
                    "[Firewall] You can run '" + bat_path() + "' as Administrator later.",
                    "[Firewall] Automatic setup was declined or failed.",
                    "[Firewall] You can manually run 'setup_firewall.bat' as Administrator."));
    ASSERT_EQ(shell.launched.size(), 1U);
    EXPECT_EQ(shell.launched[0].string(), bat_path());
    EXPECT_TRUE(shell.sleeps.empty());
    EXPECT_EQ(test::read_text(bat_path()),
              firewall_setup_script(8080, "C:\\Korvane\\korvane-server.exe"));
}

// Elevation succeeds with the default code, so the check sleeps 3000 ms through the shell and runs
// the second round. That makes ten queries in all and 6 + 10 = 16 logged lines.
TEST_F(FirewallCheck, RepairedRulesAreVerifiedAgain) {
    shell.rounds = {answers({MISSING_EMPTY, PRESENT, PRESENT, PRESENT, PRESENT}),
                    answers({PRESENT, PRESENT, PRESENT, PRESENT, PRESENT})};
    const FirewallCheckResult result = check_firewall_status(context(), 9000);
    EXPECT_EQ(result, (FirewallCheckResult{"ok", details({true, true, true, true, true}), ""}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 16U);
    EXPECT_EQ(lines[1], "  [X] Missing: Korvane WebSocket (TCP-In)");
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + 6, lines.end()),
        ElementsAre(
            "[Firewall] 1 rule(s) missing. Attempting automatic setup...",
            "[Firewall] Requesting administrator privileges to add firewall rules...",
            "[Firewall] UAC prompt shown. Waiting for completion...",
            "[Firewall] Re-verifying rules after setup...",
            "  [OK] Found: Korvane WebSocket (TCP-In)", "  [OK] Found: Korvane WebSocket (TCP-Out)",
            "  [OK] Found: Korvane Discovery (UDP-Out)", "  [OK] Found: Korvane UDP Recv (UDP-In)",
            "  [OK] Found: Korvane UDP Texture (UDP-Out)",
            "[Firewall] All rules successfully installed!"));
    EXPECT_THAT(shell.sleeps, ElementsAre(std::chrono::milliseconds(3000)));
    EXPECT_EQ(shell.commands.size(), 10U);
    EXPECT_EQ(test::read_text(bat_path()),
              firewall_setup_script(9000, "C:\\Korvane\\korvane-server.exe"));
}

// Index 9 skips the header, five first-pass lines and three setup lines. The unrunnable Discovery
// query logs nothing in the re-check, and the result carries the second pass's details.
TEST_F(FirewallCheck, RulesStillMissingAfterRepair) {
    shell.rounds = {answers({MISSING_TEXT, MISSING_TEXT, PRESENT, PRESENT, PRESENT}),
                    answers({PRESENT, MISSING_TEXT, CANNOT_RUN, PRESENT, PRESENT})};
    const FirewallCheckResult result = check_firewall_status(context(), 8080);
    EXPECT_EQ(result, (FirewallCheckResult{"missing_rules",
                                           details({true, false, std::nullopt, true, true}), ""}));
    const auto lines = log.lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 9, lines.end()),
                ElementsAre("[Firewall] Re-verifying rules after setup...",
                            "  [OK] Found: Korvane WebSocket (TCP-In)",
                            "  [X] Still missing: Korvane WebSocket (TCP-Out)",
                            "  [OK] Found: Korvane UDP Recv (UDP-In)",
                            "  [OK] Found: Korvane UDP Texture (UDP-Out)",
                            "[Firewall] Some rules could not be installed."));
}

// When no rule can be queried, the result is "skipped" with empty details, and no repair is tried.
TEST_F(FirewallCheck, NetshNotRunnableForAnyRuleIsSkipped) {
    shell.rounds = {answers({CANNOT_RUN, CANNOT_RUN, CANNOT_RUN, CANNOT_RUN, CANNOT_RUN})};
    const FirewallCheckResult result = check_firewall_status(context(), 8080);
    EXPECT_EQ(result,
              (FirewallCheckResult{"skipped", {}, "Insufficient privileges to check firewall"}));
    EXPECT_THAT(log.lines(),
                ElementsAre("[Firewall] Verifying rules...",
                            "  [~] Cannot check: Korvane WebSocket (TCP-In)",
                            "  [~] Cannot check: Korvane WebSocket (TCP-Out)",
                            "  [~] Cannot check: Korvane Discovery (UDP-Out)",
                            "  [~] Cannot check: Korvane UDP Recv (UDP-In)",
                            "  [~] Cannot check: Korvane UDP Texture (UDP-Out)",
                            "[Firewall] Could not verify rules (insufficient privileges).",
                            "[Firewall] If clients cannot connect, run 'setup_firewall.bat' as "
                            "Administrator."));
    EXPECT_TRUE(shell.launched.empty());
}

// One unknown rule among found ones neither triggers repair nor changes the "ok" status.
TEST_F(FirewallCheck, UncheckableRulesDoNotCountAsMissing) {
    shell.rounds = {answers({PRESENT, CANNOT_RUN, PRESENT, PRESENT, PRESENT})};
    const FirewallCheckResult result = check_firewall_status(context(), 8080);
    EXPECT_EQ(result,
              (FirewallCheckResult{"ok", details({true, std::nullopt, true, true, true}), ""}));
    EXPECT_TRUE(shell.launched.empty());
}

// A non-Windows context skips everything without touching the shell or writing a script. On
// non-Windows hosts, the overloads without a context use CURRENT_OS and skip the same way.
TEST_F(FirewallCheck, OutsideWindowsNothingRuns) {
    EXPECT_EQ(check_firewall_status(context(platform::Os::Linux), 8080),
              (FirewallCheckResult{"skipped", {}, "Not on Windows"}));
    EXPECT_FALSE(setup_firewall_rules(context(platform::Os::MacOS), 8080));
    EXPECT_TRUE(shell.commands.empty());
    EXPECT_TRUE(shell.launched.empty());
    EXPECT_FALSE(std::filesystem::exists(bat_path()));
    if (platform::CURRENT_OS != platform::Os::Windows) {
        EXPECT_EQ(check_firewall_status(8080),
                  (FirewallCheckResult{"skipped", {}, "Not on Windows"}));
        EXPECT_FALSE(setup_firewall_rules(8080));
    }
}

// An exception from the elevation launch is caught, logged with its message and turned into false.
TEST_F(FirewallCheck, SetupFailureIsLoggedAndAnswersFalse) {
    shell.elevation_throws = true;
    EXPECT_FALSE(setup_firewall_rules(context(), 8080));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("[Firewall] Requesting administrator privileges to add firewall rules...",
                    "[Firewall] Error during firewall setup: shell unavailable"));

    // A script folder that does not exist makes writing fail before the request line or any
    // launch, so only one more line is logged and launched stays at 1.
    FirewallContext unwritable = context();
    unwritable.script_dir = folder / "missing" / "folder";
    EXPECT_FALSE(setup_firewall_rules(unwritable, 8080));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_THAT(lines[2], ::testing::StartsWith("[Firewall] Error during firewall setup: "));
    EXPECT_EQ(shell.launched.size(), 1U);
}

// Pins the script byte for byte: "\r\n" line ends with none after "pause", and each rule deleted
// before all are added. The given port goes on both TCP rules, the UDP ports are fixed, and the
// texture rule names the program path instead of a port.
TEST(FirewallScript, IsExactlyTheFifteenLines) {
    const std::string expected =
        "@echo off\r\n"
        "echo Configuring Windows Firewall for Korvane...\r\n"
        "netsh advfirewall firewall delete rule name=\"Korvane WebSocket (TCP-In)\" >nul 2>&1\r\n"
        "netsh advfirewall firewall delete rule name=\"Korvane WebSocket (TCP-Out)\" >nul 2>&1\r\n"
        "netsh advfirewall firewall delete rule name=\"Korvane Discovery (UDP-Out)\" >nul 2>&1\r\n"
        "netsh advfirewall firewall delete rule name=\"Korvane UDP Recv (UDP-In)\" >nul 2>&1\r\n"
        "netsh advfirewall firewall delete rule name=\"Korvane UDP Texture (UDP-Out)\" >nul "
        "2>&1\r\n"
        "netsh advfirewall firewall add rule name=\"Korvane WebSocket (TCP-In)\" dir=in "
        "action=allow protocol=TCP localport=8123 profile=private,public,domain\r\n"
        "netsh advfirewall firewall add rule name=\"Korvane WebSocket (TCP-Out)\" dir=out "
        "action=allow protocol=TCP localport=8123 profile=private,public,domain\r\n"
        "netsh advfirewall firewall add rule name=\"Korvane Discovery (UDP-Out)\" dir=out "
        "action=allow protocol=UDP localport=49002 profile=private,public,domain\r\n"
        "netsh advfirewall firewall add rule name=\"Korvane UDP Recv (UDP-In)\" dir=in "
        "action=allow protocol=UDP localport=49005 profile=private,public,domain\r\n"
        "netsh advfirewall firewall add rule name=\"Korvane UDP Texture (UDP-Out)\" dir=out "
        "action=allow protocol=UDP program=\"C:\\Program Files\\Korvane\\korvane-server.exe\" "
        "profile=private,public,domain\r\n"
        "echo.\r\n"
        "echo Firewall configuration complete!\r\n"
        "pause";
    EXPECT_EQ(firewall_setup_script(8123, "C:\\Program Files\\Korvane\\korvane-server.exe"),
              expected);
}

}  // namespace
}  // namespace korvane
