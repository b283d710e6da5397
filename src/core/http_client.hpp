// Any thread; blocking — call from worker threads, never the network thread. Failures come back
// as a result with ok == false and a readable error text (never containing a password); nothing
// throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// Request headers as name/value pairs, sent in this order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fixed for the life of a client; every transfer it makes uses these.
struct HttpClientOptions {
    // PEM file of trusted roots (the deployment's CA_BUNDLE). Empty: the system's roots. When set
    // it replaces the system roots instead of adding to them.
    std::filesystem::path ca_bundle;
    // A transfer that receives (or sends) no byte for this long is abandoned, even without a
    // per-call time-out, so a stalled server cannot hold a worker thread forever.
    std::chrono::seconds stall_window{60};
    std::chrono::seconds connect_timeout{20};
    long max_redirects = 10;
    std::string user_agent = "KorvaneServer";
};

// ok is true when the transfer completed, whatever the HTTP status: a 404 is an answer, not a
// failure. When ok is false, error says why; status holds whatever the server had answered
// before the failure (0 when nothing came).
struct HttpResponse {
    bool ok = false;
    long status = 0;
    std::string body;
    std::string error;
};

struct FtpResult {
    bool ok = false;
    std::string error;
};

// Where an FTP store goes. host is "name" or "name:port"; an "ftp://" or "ftps://" prefix is
// accepted (ftps gives implicit TLS). directory "/" or empty stores in the login folder.
struct FtpTarget {
    std::string host;
    std::string user;
    std::string password;
    std::string directory = "/";
};

// Receives the body of a streamed download chunk by chunk, in order. Returning false aborts the
// transfer (the result then reports the abort); so does an exception, which is caught.
using HttpSink = std::function<bool(std::string_view chunk)>;

// No per-call time-out: only the stall window and the connect time-out apply. (A time-out of
// zero seconds means the same.)
inline constexpr std::optional<std::chrono::seconds> kNoTimeout = std::nullopt;

// TLS peer and host-name verification is always on; there is deliberately no way to turn it off.
// Only http, https, ftp and ftps are spoken, on the first request and on every redirect.
class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});

    const HttpClientOptions& options() const { return options_; }

    HttpResponse get(const std::string& url, const HttpHeaders& headers = {},
                     std::optional<std::chrono::seconds> timeout = kNoTimeout) const;

    // Same as get, but the body goes to `sink` instead of the response (whose body stays empty).
    HttpResponse get_to_sink(const std::string& url, const HttpSink& sink,
                             const HttpHeaders& headers = {},
                             std::optional<std::chrono::seconds> timeout = kNoTimeout) const;

    // content_type becomes the Content-Type header; an empty one sends none.
    HttpResponse post(const std::string& url, std::string_view body, std::string_view content_type,
                      const HttpHeaders& headers = {},
                      std::optional<std::chrono::seconds> timeout = kNoTimeout) const;

    // Logs in, changes to target.directory unless it is "/" and stores `file` (binary) under its
    // own file name.
    FtpResult ftp_store(const FtpTarget& target, const std::filesystem::path& file,
                        std::optional<std::chrono::seconds> timeout = kNoTimeout) const;

  private:
    HttpClientOptions options_;
};

// The URL ftp_store uploads to, without credentials; exposed for callers' log lines and tests.
std::string ftp_store_url(const FtpTarget& target, const std::filesystem::path& file);

}  // namespace korvane
