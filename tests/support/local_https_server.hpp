// Test thread builds it; the handler runs on the server's own thread. An HTTP(S) server on
// 127.0.0.1 with an ephemeral port for tests of code that talks HTTP; construction throws when the
// port or the TLS identity cannot be set up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"

namespace korvane::test {

struct LocalHttpRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header with this name (any case), empty when absent.
    std::string header(std::string_view name) const;
};

struct LocalHttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send the status line, the headers (announcing a longer body than `body`) and `body`, then
    // nothing more while the connection stays open: a server that stalls mid-download.
    bool stall = false;

    static LocalHttpResponse text(std::string body, int status = 200);
    static LocalHttpResponse redirect(std::string location, int status = 302);
    static LocalHttpResponse stalled(std::string first_bytes = "partial");
};

// An exception from the handler becomes a 500 answer carrying its message.
using LocalHttpHandler = std::function<LocalHttpResponse(const LocalHttpRequest&)>;

class LocalHttpsServer {
  public:
    // With an identity: HTTPS presenting it. Without: plain HTTP.
    explicit LocalHttpsServer(LocalHttpHandler handler,
                              std::optional<TlsIdentity> tls = std::nullopt);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    std::uint16_t port() const;
    bool is_tls() const;
    // "https://127.0.0.1:<port>" (or http://) followed by `target`, which should start with '/'.
    std::string url(std::string_view target = "/") const;
    // Every request received so far, in order of arrival.
    std::vector<LocalHttpRequest> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port nothing listens on (bound and released at once), for "connection refused".
std::uint16_t unused_loopback_port();

}  // namespace korvane::test
