#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

namespace korvane {
namespace {

// The protocols a transfer may use, also after a redirect: a server we talk to must not be able
// to send us to file://, dict://, smb:// and the like.
constexpr const char* kAllowedProtocols = "http,https,ftp,ftps";

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFreeDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

// curl_global_init is not thread-safe and must run once before any handle exists; its result is
// kept so every later call can report a failed initialisation instead of crashing.
CURLcode ensure_global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
    if (needle.empty()) {
        return text;
    }
    for (auto pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + with.size())) {
        text.replace(pos, needle.size(), with);
    }
    return text;
}

// Collects everything one transfer needs to outlive curl_easy_perform, and the first setup
// failure so the caller can refuse to run a half-configured (possibly less strict) transfer.
class Transfer {
  public:
    Transfer() : handle_(curl_easy_init()) { error_buffer_[0] = '\0'; }
    // curl keeps a pointer to the error buffer inside this object.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* get() const { return handle_.get(); }
    bool valid() const { return handle_ != nullptr; }

    template <class T>
    void set(CURLoption option, T value) {
        if (setup_error_ != CURLE_OK) {
            return;
        }
        setup_error_ = curl_easy_setopt(handle_.get(), option, value);
    }

    // Header lines must not carry line breaks: a value from elsewhere could otherwise smuggle in
    // extra headers or a second request.
    bool add_header(std::string_view name, std::string_view value) {
        if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos ||
            value.find_first_of("\r\n") != std::string_view::npos) {
            return false;
        }
        // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
        std::string line(name);
        line += value.empty() ? ";" : ": ";
        line += value;
        return append_header_line(line);
    }

    // A line curl interprets itself, e.g. "Expect:" to suppress a default header.
    bool append_header_line(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
        if (grown == nullptr) {
            return false;
        }
        static_cast<void>(headers_.release());
        headers_.reset(grown);
        return true;
    }

    void attach_headers() {
        if (headers_) {
            set(CURLOPT_HTTPHEADER, headers_.get());
        }
    }

    char* error_buffer() { return error_buffer_; }
    CURLcode setup_error() const { return setup_error_; }

    // The readable reason for a failed perform: curl's detailed text when it wrote one.
    std::string describe(CURLcode code) const {
        std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                                    : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

  private:
    CurlEasy handle_;
    CurlSlist headers_;
    char error_buffer_[CURL_ERROR_SIZE];
    CURLcode setup_error_ = CURLE_OK;
};

// Settings every transfer shares: the security ones live here only, so no call path can skip them.
void apply_common(Transfer& t, const HttpClientOptions& options, const std::string& url,
                  std::optional<std::chrono::seconds> timeout) {
    t.set(CURLOPT_ERRORBUFFER, t.error_buffer());
    t.set(CURLOPT_URL, url.c_str());
    // Worker threads: curl must not use signals (SIGALRM) for its time-outs.
    t.set(CURLOPT_NOSIGNAL, 1L);
    t.set(CURLOPT_DEFAULT_PROTOCOL, "https");
    t.set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    t.set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    t.set(CURLOPT_FOLLOWLOCATION, 1L);
    t.set(CURLOPT_MAXREDIRS, options.max_redirects);

    t.set(CURLOPT_SSL_VERIFYPEER, 1L);
    t.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) {
        // curl copies string options, so the narrow temporary may go right after.
        t.set(CURLOPT_CAINFO, options.ca_bundle.string().c_str());
        // The build's default CA folder would otherwise still be consulted next to the bundle.
        t.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    t.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    t.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    t.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_window.count()));
    if (timeout) {
        t.set(CURLOPT_TIMEOUT, static_cast<long>(timeout->count()));
    }
    if (!options.user_agent.empty()) {
        t.set(CURLOPT_USERAGENT, options.user_agent.c_str());
    }
}

struct BodyTarget {
    std::string* memory = nullptr;
    const HttpSink* sink = nullptr;
    std::string abort_reason;
};

extern "C" size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<BodyTarget*>(user);
    const size_t bytes = size * count;
    // Exceptions must not unwind through curl's C frames.
    try {
        if (target->memory != nullptr) {
            target->memory->append(data, bytes);
            return bytes;
        }
        if ((*target->sink)(std::string_view(data, bytes))) {
            return bytes;
        }
        target->abort_reason = "download aborted by the receiver";
    } catch (const std::exception& e) {
        target->abort_reason = std::string("download aborted: ") + e.what();
    } catch (...) {
        target->abort_reason = "download aborted by an unknown error";
    }
    return 0;  // anything short of `bytes` makes curl stop with CURLE_WRITE_ERROR
}

extern "C" size_t read_file(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::ifstream*>(user);
    file->read(buffer, static_cast<std::streamsize>(size * count));
    if (file->bad()) {
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(file->gcount());
}

HttpResponse failed(std::string error) {
    HttpResponse response;
    response.error = std::move(error);
    return response;
}

struct HttpCall {
    const std::string& url;
    const HttpHeaders& headers;
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::string_view> post_body;  // set: POST, otherwise GET
    std::string_view content_type;
    const HttpSink* sink = nullptr;  // set: stream the body there
};

HttpResponse perform_http(const HttpClientOptions& options, const HttpCall& call) {
    if (ensure_global_init() != CURLE_OK) {
        return failed("HTTP client unavailable: libcurl could not be initialised");
    }
    Transfer t;
    if (!t.valid()) {
        return failed("HTTP client unavailable: no transfer handle");
    }
    apply_common(t, options, call.url, call.timeout);

    for (const auto& [name, value] : call.headers) {
        if (!t.add_header(name, value)) {
            return failed("invalid request header \"" + name + "\"");
        }
    }
    if (call.post_body) {
        t.set(CURLOPT_POST, 1L);
        t.set(CURLOPT_POSTFIELDS, call.post_body->data());
        t.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.post_body->size()));
        // Without these curl adds a form content type, and waits a second for "100 Continue"
        // before sending larger bodies.
        bool headers_ok = call.content_type.empty()
                              ? t.append_header_line("Content-Type:")
                              : t.add_header("Content-Type", call.content_type);
        headers_ok = headers_ok && t.append_header_line("Expect:");
        if (!headers_ok) {
            return failed("invalid content type");
        }
    } else {
        t.set(CURLOPT_HTTPGET, 1L);
    }
    t.attach_headers();

    HttpResponse response;
    BodyTarget target;
    if (call.sink != nullptr) {
        target.sink = call.sink;
    } else {
        target.memory = &response.body;
    }
    t.set(CURLOPT_WRITEFUNCTION, write_body);
    t.set(CURLOPT_WRITEDATA, &target);

    if (t.setup_error() != CURLE_OK) {
        return failed(std::string("HTTP client setup failed: ") +
                      curl_easy_strerror(t.setup_error()));
    }

    const CURLcode code = curl_easy_perform(t.get());
    long status = 0;
    if (curl_easy_getinfo(t.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        response.status = status;
    }
    if (code == CURLE_OK) {
        response.ok = true;
        return response;
    }
    response.ok = false;
    response.error = code == CURLE_WRITE_ERROR && !target.abort_reason.empty() ? target.abort_reason
                                                                               : t.describe(code);
    return response;
}

std::string escape(std::string_view text) {
    CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    ensure_global_init();
}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers,
                             std::optional<std::chrono::seconds> timeout) const {
    return perform_http(options_, HttpCall{url, headers, timeout, std::nullopt, {}, nullptr});
}

HttpResponse HttpClient::get_to_sink(const std::string& url, const HttpSink& sink,
                                     const HttpHeaders& headers,
                                     std::optional<std::chrono::seconds> timeout) const {
    if (!sink) {
        return failed("no receiver for the download");
    }
    return perform_http(options_, HttpCall{url, headers, timeout, std::nullopt, {}, &sink});
}

HttpResponse HttpClient::post(const std::string& url, std::string_view body,
                              std::string_view content_type, const HttpHeaders& headers,
                              std::optional<std::chrono::seconds> timeout) const {
    return perform_http(options_, HttpCall{url, headers, timeout, body, content_type, nullptr});
}

std::string ftp_store_url(const FtpTarget& target, const std::filesystem::path& file) {
    std::string base = target.host;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (base.find("://") == std::string::npos) {
        base.insert(0, "ftp://");
    }
    std::string directory = target.directory;
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    std::string url = base + "/";
    if (!directory.empty() && directory != "/") {
        // The whole folder is escaped, slashes included: with single-CWD mode curl decodes it and
        // sends it in one CWD, exactly as given (an absolute folder stays absolute).
        url += escape(directory) + "/";
    }
    url += escape(file.filename().string());
    return url;
}

FtpResult HttpClient::ftp_store(const FtpTarget& target, const std::filesystem::path& file,
                                std::optional<std::chrono::seconds> timeout) const {
    FtpResult result;
    // Whatever text ends up in the result, the password never does.
    auto fail = [&](std::string error) {
        result.ok = false;
        result.error = replace_all(std::move(error), target.password, "***");
        return result;
    };

    if (ensure_global_init() != CURLE_OK) {
        return fail("FTP client unavailable: libcurl could not be initialised");
    }
    if (!file.has_filename()) {
        return fail("nothing to upload: \"" + file.string() + "\" names no file");
    }
    std::error_code size_error;
    const auto size = std::filesystem::file_size(file, size_error);
    if (size_error) {
        return fail("cannot read \"" + file.string() + "\": " + size_error.message());
    }
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        return fail("cannot open \"" + file.string() +
                    "\": " + std::generic_category().message(errno));
    }

    Transfer t;
    if (!t.valid()) {
        return fail("FTP client unavailable: no transfer handle");
    }
    const std::string url = ftp_store_url(target, file);
    apply_common(t, options_, url, timeout);
    // Credentials go through their own options so they never become part of a URL that could be
    // echoed in an error or a log line.
    t.set(CURLOPT_USERNAME, target.user.c_str());
    t.set(CURLOPT_PASSWORD, target.password.c_str());
    t.set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    t.set(CURLOPT_TRANSFERTEXT, 0L);
    t.set(CURLOPT_UPLOAD, 1L);
    t.set(CURLOPT_READFUNCTION, read_file);
    t.set(CURLOPT_READDATA, &input);
    t.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    if (t.setup_error() != CURLE_OK) {
        return fail(std::string("FTP client setup failed: ") + curl_easy_strerror(t.setup_error()));
    }

    const CURLcode code = curl_easy_perform(t.get());
    if (code != CURLE_OK) {
        return fail(t.describe(code));
    }
    result.ok = true;
    return result;
}

}  // namespace korvane
