/*
 * Runs an in-memory FTP server for tests on a private io_context driven by one background thread.
 * The constructor opens a loopback listener on an OS-chosen port and starts accept_loop, which
 * spawns one session coroutine per control connection. Each session reads CRLF-terminated commands
 * and answers them; for STOR it takes the file over a one-shot passive data listener. Sessions
 * write every command line and every stored file into Impl under its mutex, and the test thread
 * reads copies of them through commands() and stored(). The destructor stops the io_context and
 * joins the thread before Impl is freed.
 */
#include "support/fake_ftp_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logger.hpp"

namespace korvane::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes each co_await yield an (error, result) tuple instead of throwing, so every step below
// checks the error and ends quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Completion handler for spawned coroutines: one that returned normally logs nothing, and only one
// that ended with an exception leaves a log line.
void log_session_end(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_line("[test-ftp] session ended: {}", e.what());
    }
}

// An argument starting with '/' is taken as absolute; otherwise it is appended to the current
// folder. For example, folder "/" with "plan.fms" gives "/plan.fms", and folder "/incoming" gives
// "/incoming/plan.fms".
std::string join_path(const std::string& folder, const std::string& name) {
    if (!name.empty() && name.front() == '/') {
        return name;
    }
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

struct FakeFtpServer::Impl {
    FakeFtpOptions options;
    // Guards commands and stored, which sessions write on the server thread while the test thread
    // copies them; it is mutable so the const getters can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> commands;
    std::map<std::string, std::string> stored;
    std::uint16_t port = 0;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    void record_command(const std::string& line) {
        std::lock_guard lock(mutex);
        commands.push_back(line);
    }

    void record_file(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex);
        stored[path] = std::move(bytes);
    }

    // Adds the CRLF terminator; a false result means the control connection failed, and every
    // caller then ends the session.
    asio::awaitable<bool> reply(tcp::socket& control, const std::string& line) {
        const std::string wire = line + "\r\n";
        auto [error, written] = co_await asio::async_write(control, asio::buffer(wire), kTuple);
        co_return !error;
    }

    // Login state, current folder and passive listener belong to this one connection, so
    // concurrent clients do not share them.
    asio::awaitable<void> session(tcp::socket control) {
        if (!co_await reply(control, "220 fake FTP ready")) {
            co_return;
        }
        asio::streambuf input;
        std::string user;
        std::string folder = "/";
        bool logged_in = false;
        std::optional<tcp::acceptor> passive;

        for (;;) {
            auto [read_error, length] =
                co_await asio::async_read_until(control, input, "\r\n", kTuple);
            if (read_error) {
                co_return;
            }
            // length counts the delimiter, so the two CRLF bytes are dropped from the line;
            // consuming only length leaves any bytes of a following command in the buffer for the
            // next read.
            std::string line(asio::buffers_begin(input.data()),
                             asio::buffers_begin(input.data()) + static_cast<long>(length) - 2);
            input.consume(length);
            // Recorded before any checks, so rejected and unknown commands appear too, and so does
            // PASS with its argument.
            record_command(line);

            // The verb matches in any case ("stor x" works), and the argument is everything after
            // the first space, or empty when there is none.
            const auto space = line.find(' ');
            std::string verb = line.substr(0, space);
            for (char& c : verb) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

            std::string answer;
            if (verb == "QUIT") {
                co_await reply(control, "221 bye");
                co_return;
            } else if (verb == "USER") {
                // A new USER drops any earlier login, so PASS must follow it again.
                user = arg;
                logged_in = false;
                answer = "331 password please";
            } else if (verb == "PASS") {
                logged_in = user == options.user && arg == options.password;
                answer = logged_in ? "230 logged in" : "530 Login incorrect.";
            } else if (!logged_in) {
                answer = "530 Please log in first.";
            } else if (verb == "PWD") {
                answer = fmt::format("257 \"{}\" is the current folder", folder);
            } else if (verb == "CWD") {
                const std::string wanted = join_path(folder, arg);
                if (wanted == "/" || options.folders.contains(wanted)) {
                    folder = wanted;
                    answer = "250 folder changed";
                } else {
                    answer = "550 no such folder";
                }
            } else if (verb == "TYPE") {
                answer = "200 type set";
            } else if (verb == "EPSV" || verb == "PASV") {
                passive.emplace(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
                const auto data_port = passive->local_endpoint().port();
                // PASV splits the port into high and low bytes: port 50000 gives 195,80, since
                // 195*256+80 = 50000.
                answer = verb == "EPSV"
                             ? fmt::format("229 Entering Extended Passive Mode (|||{}|)", data_port)
                             : fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})",
                                           data_port >> 8, data_port & 0xff);
            } else if (verb == "STOR") {
                if (!passive) {
                    answer = "425 use EPSV or PASV first";
                } else {
                    // The listener already listens, so a client that connected before this reply
                    // waits in its queue for the accept.
                    if (!co_await reply(control, "150 send the data")) {
                        co_return;
                    }
                    auto [accept_error, data] = co_await passive->async_accept(kTuple);
                    // One listener serves one transfer, so the next STOR needs a new EPSV or PASV.
                    passive.reset();
                    if (accept_error) {
                        answer = "425 no data connection";
                    } else {
                        std::string bytes;
                        // The read lasts until the client closes the data connection; eof is that
                        // normal end, so it still counts as success.
                        auto [data_error, received] =
                            co_await asio::async_read(data, asio::dynamic_buffer(bytes), kTuple);
                        if (data_error && data_error != asio::error::eof) {
                            answer = "426 transfer aborted";
                        } else {
                            // Storing to the same path again replaces the earlier bytes.
                            record_file(join_path(folder, arg), std::move(bytes));
                            answer = "226 stored";
                        }
                    }
                }
            } else {
                answer = "502 not implemented";
            }
            if (!co_await reply(control, answer)) {
                co_return;
            }
        }
    }

    // Each session is spawned separately, so several clients are served at once on the single
    // thread; the loop ends at the first accept error.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(kTuple);
            if (error) {
                co_return;
            }
            asio::co_spawn(io, session(std::move(socket)), log_session_end);
        }
    }
};

// Binding port 0 lets the OS choose. The port is recorded and listening starts before the thread
// runs, so a client may connect as soon as construction returns.
FakeFtpServer::FakeFtpServer(FakeFtpOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), log_session_end);
    // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
    // freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeFtpServer::~FakeFtpServer() {
    // stop makes run return even while sessions are suspended; those coroutines are destroyed with
    // the io_context afterwards.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::uint16_t FakeFtpServer::port() const {
    return impl_->port;
}

std::string FakeFtpServer::host() const {
    return fmt::format("127.0.0.1:{}", impl_->port);
}

std::vector<std::string> FakeFtpServer::commands() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->commands;
}

std::map<std::string, std::string> FakeFtpServer::stored() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stored;
}

}  // namespace korvane::test
