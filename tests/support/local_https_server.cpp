/*
 * Serves HTTP or HTTPS on loopback from a private io_context run by one background thread.
 * accept_loop spawns serve for each connection; serve performs the TLS handshake when an identity
 * was given and then runs exchange. exchange parses each request with Beast, records it, passes it
 * to the handler and writes the answer back. A stalled answer is written by hand with an
 * overstated Content-Length and the connection is then held open. Recorded requests are shared
 * with the test thread under requests_mutex, and the destructor stops the io_context and joins the
 * thread.
 */
#include "support/local_https_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/logger.hpp"

namespace korvane::test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Announced on top of the real body of a stalled answer, so the client keeps waiting for 1 MiB
// that never arrives.
constexpr std::size_t kStallExtraBytes = 1 << 20;

// Compares ASCII letters without regard to case, as HTTP header names require; every other byte
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void log_session_end(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_line("[test-http] session ended: {}", e.what());
    }
}

}  // namespace

// Returns the first match in received order, so later values of a repeated header are not
// returned.
std::string LocalHttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return {};
}

LocalHttpResponse LocalHttpResponse::text(std::string body, int status) {
    LocalHttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = std::move(body);
    return response;
}

// Carries only the Location header and an empty body.
LocalHttpResponse LocalHttpResponse::redirect(std::string location, int status) {
    LocalHttpResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

// The status stays at the default 200.
LocalHttpResponse LocalHttpResponse::stalled(std::string first_bytes) {
    LocalHttpResponse response;
    response.body = std::move(first_bytes);
    response.stall = true;
    return response;
}

struct LocalHttpsServer::Impl {
    // Declared before io: sessions still suspended when io is destroyed refer to these.
    std::optional<asio::ssl::context> tls;
    LocalHttpHandler handler;
    mutable std::mutex requests_mutex;
    std::vector<LocalHttpRequest> requests;
    std::uint16_t port = 0;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // The request is recorded before the handler runs, so it appears in requests() even when the
    // handler throws.
    LocalHttpResponse answer(const LocalHttpRequest& request) {
        {
            std::lock_guard lock(requests_mutex);
            requests.push_back(request);
        }
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return LocalHttpResponse::text(e.what(), 500);
        }
    }

    // Templated so the same loop serves both the plain socket and the TLS stream.
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream) {
        // Kept across requests so bytes already read for a following request on the same
        // connection are not lost.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> in;
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, in, kTuple);
            if (read_error) {
                co_return;
            }
            LocalHttpRequest request;
            request.method = std::string(in.method_string());
            request.target = std::string(in.target());
            for (const auto& field : in) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = std::move(in.body());
            const LocalHttpResponse out = answer(request);

            if (out.stall) {
                // Built by hand because a Beast response would set Content-Length to the real body
                // size; here the 7-byte default "partial" announces 1048583 bytes.
                std::string head = fmt::format(
                    "HTTP/1.1 {} {}\r\n", out.status,
                    std::string_view(http::obsolete_reason(http::int_to_status(out.status))));
                for (const auto& [name, value] : out.headers) {
                    head += fmt::format("{}: {}\r\n", name, value);
                }
                head +=
                    fmt::format("Content-Length: {}\r\n\r\n", out.body.size() + kStallExtraBytes);
                head += out.body;
                auto [write_error, written] =
                    co_await asio::async_write(stream, asio::buffer(head), kTuple);
                if (write_error) {
                    co_return;
                }
                // Keep the connection open and silent until the client gives up or the server
                // is destroyed (which drops this coroutine with the io_context).
                asio::steady_timer silence(stream.get_executor(), std::chrono::hours(1));
                co_await silence.async_wait(kTuple);
                co_return;
            }

            http::response<http::string_body> reply{http::int_to_status(out.status), in.version()};
            for (const auto& [name, value] : out.headers) {
                reply.set(name, value);
            }
            reply.body() = out.body;
            // The connection is kept only if the request asked for it, and only then does the loop
            // read the next request.
            reply.keep_alive(in.keep_alive());
            reply.prepare_payload();
            auto [write_error, written] = co_await http::async_write(stream, reply, kTuple);
            if (write_error || !reply.keep_alive()) {
                co_return;
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            // The handshake comes before any HTTP, so a client that rejects the certificate never
            // reaches the handler and nothing is recorded.
            auto [handshake_error] =
                co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (handshake_error) {
                co_return;  // e.g. the client refused our certificate
            }
            co_await exchange(stream);
        } else {
            co_await exchange(socket);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(kTuple);
            if (error) {
                co_return;
            }
            asio::co_spawn(io, serve(std::move(socket)), log_session_end);
        }
    }
};

LocalHttpsServer::LocalHttpsServer(LocalHttpHandler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // The certificate chain and key are loaded from PEM text in memory; asio's throwing overloads
    // make bad PEM fail construction.
    if (tls) {
        auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(tls->cert_pem));
        context.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), log_session_end);
    // The thread uses a raw Impl pointer, which stays valid because the destructor joins the
    // thread before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LocalHttpsServer::~LocalHttpsServer() {
    // stop makes run return even while stalled sessions wait on their hour-long timers; those
    // coroutines are destroyed with the io_context.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::uint16_t LocalHttpsServer::port() const {
    return impl_->port;
}

bool LocalHttpsServer::is_tls() const {
    return impl_->tls.has_value();
}

std::string LocalHttpsServer::url(std::string_view target) const {
    return fmt::format("{}://127.0.0.1:{}{}", is_tls() ? "https" : "http", impl_->port, target);
}

std::vector<LocalHttpRequest> LocalHttpsServer::requests() const {
    std::lock_guard lock(impl_->requests_mutex);
    return impl_->requests;
}

// The probe acceptor closes when it goes out of scope at return, so the port is released but not
// reserved.
std::uint16_t unused_loopback_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

}  // namespace korvane::test
