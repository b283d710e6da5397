/*
 * Tests HttpClient against local servers for HTTPS, for HTTP and for FTP. HttpTest builds one
 * TestPki per suite and hands out clients whose options carry its CA bundle and a stall window,
 * along with servers that present the CA-issued loopback certificate. Each test checks the
 * HttpResponse fields ok, status, body and error against what the server recorded. The groups
 * cover get and post, streaming to a sink, certificate checks, allowed protocols and redirects,
 * time-outs, and ftp_store together with the URL it builds. A non-success status still counts as
 * ok, with the status passed back, while refusals before sending, failed transfers and aborted
 * ones give ok false with a non-empty error.
 */
#include "core/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ftp_server.hpp"
#include "support/local_https_server.hpp"
#include "support/test_pki.hpp"

namespace korvane {
namespace {

using test::FakeFtpOptions;
using test::FakeFtpServer;
using test::LocalHttpRequest;
using test::LocalHttpResponse;
using test::LocalHttpsServer;
using test::TestPki;
using test::TlsIdentity;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// One CA for the whole file: key generation is the slow part of a TLS test.
class HttpTest : public ::testing::Test {
  protected:
    // Runs once for each test suite that uses this fixture or one derived from it, so each suite
    // makes its own CA and TearDownTestSuite drops it.
    static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
    static void TearDownTestSuite() { pki_.reset(); }

    static const TestPki& pki() { return *pki_; }

    // Builds a new client on each call; the default 60 s stall window keeps stall detection out of
    // tests that do not exercise it.
    static HttpClient trusting_client(std::chrono::seconds stall_window = 60s) {
        HttpClientOptions options;
        options.ca_bundle = pki_->ca_bundle();
        options.stall_window = stall_window;
        return HttpClient(options);
    }

    // An HTTPS server with the CA-issued certificate for 127.0.0.1.
    static std::unique_ptr<LocalHttpsServer> https_server(test::LocalHttpHandler handler) {
        return std::make_unique<LocalHttpsServer>(std::move(handler), pki_->server());
    }

  private:
    static inline std::unique_ptr<TestPki> pki_;
};

// --- requests and answers -------------------------------------------------------------------

TEST_F(HttpTest, GetReturnsBodyAndSendsRequestHeaders) {
    auto server = https_server(
        [](const LocalHttpRequest&) { return LocalHttpResponse::text("flight plan list"); });

    // The headers are name and value pairs, and the third argument is the per-call time-out.
    const HttpResponse response =
        trusting_client().get(server->url("/plans?page=2"),
                              {{"X-Korvane-Client", "tablet-7"}, {"Accept", "text/plain"}}, 10s);

    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "flight plan list");
    EXPECT_THAT(response.error, IsEmpty());
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/plans?page=2");
    // The lowercase lookup finds the header sent as X-Korvane-Client, so the recorded headers
    // match names without regard to case.
    EXPECT_EQ(seen[0].header("x-korvane-client"), "tablet-7");
    EXPECT_EQ(seen[0].header("Accept"), "text/plain");
}

TEST_F(HttpTest, PostDeliversBodyAndContentType) {
    auto server = https_server([](const LocalHttpRequest& request) {
        return LocalHttpResponse::text("got " + std::to_string(request.body.size()) + " bytes",
                                       201);
    });
    // Long enough that curl would otherwise hold it back waiting for "100 Continue".
    const std::string body = R"({"route":")" + std::string(4000, 'K') + R"("})";

    const HttpResponse response = trusting_client().post(
        server->url("/upload"), body, "application/json", {{"X-Trace", "abc"}}, 10s);

    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "got " + std::to_string(body.size()) + " bytes");
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Trace"), "abc");
    EXPECT_EQ(seen[0].body, body);
}

TEST_F(HttpTest, PostWithoutContentTypeSendsNone) {
    auto server = https_server([](const LocalHttpRequest&) { return LocalHttpResponse::text(""); });

    // An empty content-type argument must leave the server seeing no Content-Type value at all.
    const HttpResponse response = trusting_client().post(server->url("/ping"), "x=1", "");

    EXPECT_TRUE(response.ok) << response.error;
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "x=1");
    EXPECT_THAT(seen[0].header("Content-Type"), IsEmpty());
}

struct StatusCase {
    int status;
    std::string body;
};

// Mixes the parameter interface into HttpTest so the shared PKI and helpers are available to each
// case.
class HttpStatusTest : public HttpTest, public ::testing::WithParamInterface<StatusCase> {};

// A server's refusal is an answer the caller interprets, not a failed transfer.
TEST_P(HttpStatusTest, NonSuccessStatusIsPassedBack) {
    const StatusCase c = GetParam();
    auto server = https_server([c](const LocalHttpRequest&) {
        LocalHttpResponse out;
        out.status = c.status;
        out.body = c.body;
        return out;
    });

    const HttpResponse response = trusting_client().get(server->url("/thing"));

    // ok stays true for 404, 429 and 503 as well as for 204, so callers must read status
    // themselves; the error text stays empty.
    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_THAT(response.error, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(HttpStatuses, HttpStatusTest,
                         ::testing::Values(StatusCase{204, ""}, StatusCase{404, "no such layout"},
                                           StatusCase{429, "slow down"},
                                           StatusCase{503, "maintenance"}));

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedBeforeSending) {
    auto server = https_server([](const LocalHttpRequest&) { return LocalHttpResponse::text(""); });

    // The CR LF inside the value would end the header line and start a second header; the client
    // refuses the request, names the header in the error, and the server receives nothing.
    const HttpResponse response =
        trusting_client().get(server->url("/"), {{"X-Name", "a\r\nX-Injected: 1"}});

    EXPECT_FALSE(response.ok);
    EXPECT_THAT(response.error, HasSubstr("X-Name"));
    EXPECT_THAT(server->requests(), IsEmpty());
}

TEST_F(HttpTest, ConcurrentCallsEachSucceed) {
    auto server = https_server([](const LocalHttpRequest& request) {
        return LocalHttpResponse::text("echo " + request.target);
    });
    // One const client is used by eight threads at once. Each thread writes only its own slot in
    // results, so the test itself needs no locking.
    const HttpClient client = trusting_client();
    constexpr int kThreads = 8;
    std::vector<HttpResponse> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&client, &server = *server, &result = results[i], i] {
            result = client.get(server.url("/n/" + std::to_string(i)), {}, 20s);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i].ok) << results[i].error;
        EXPECT_EQ(results[i].body, "echo /n/" + std::to_string(i));
    }
}

// --- streaming to a sink ----------------------------------------------------------------------

TEST_F(HttpTest, SinkReceivesWholeBodyInOrder) {
    std::string big;
    // Comma-separated counting numbers make any lost or reordered chunk change the text, and about
    // 3 MB of them is large enough that the test expects more than one chunk.
    for (int i = 0; big.size() < 3'000'000; ++i) {
        big += std::to_string(i) + ",";
    }
    auto server =
        https_server([&big](const LocalHttpRequest&) { return LocalHttpResponse::text(big); });
    std::string received;
    int chunks = 0;

    const HttpResponse response =
        trusting_client().get_to_sink(server->url("/big.zip"), [&](std::string_view chunk) {
            received.append(chunk);
            ++chunks;
            // Returning true lets the transfer go on.
            return true;
        });

    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    // With a sink the body goes only to the sink, so response.body stays empty.
    EXPECT_THAT(response.body, IsEmpty());
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(received == big);
}

TEST_F(HttpTest, SinkCanAbortTheDownload) {
    auto server = https_server(
        [](const LocalHttpRequest&) { return LocalHttpResponse::text(std::string(500'000, 'z')); });
    // Returning false and throwing both end the download; the error then carries the reason,
    // either a fixed abort message or the text of the exception.
    const std::vector<std::pair<std::string, HttpSink>> cases = {
        {"aborted by the receiver", [](std::string_view) { return false; }},
        {"disk full", [](std::string_view) -> bool { throw std::runtime_error("disk full"); }},
    };
    for (const auto& [expected_error, sink] : cases) {
        SCOPED_TRACE(expected_error);
        const HttpResponse response = trusting_client().get_to_sink(server->url("/f"), sink);
        EXPECT_FALSE(response.ok);
        EXPECT_THAT(response.error, HasSubstr(expected_error));
    }
}

// --- certificate verification -----------------------------------------------------------------

struct TrustCase {
    std::string name;
    // Pointer to the TestPki member that yields the server's identity, so each case can pick its
    // certificate.
    const TlsIdentity& (TestPki::*identity)() const;
    bool with_ca_bundle;
    bool accepted;
};

class HttpTrustTest : public HttpTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(HttpTrustTest, OnlyCertificatesFromTrustedRootsForThisHostAreAccepted) {
    const TrustCase c = GetParam();
    // (pki().*c.identity)() calls the chosen member on the shared PKI.
    LocalHttpsServer server([](const LocalHttpRequest&) { return LocalHttpResponse::text("ok"); },
                            (pki().*c.identity)());
    HttpClientOptions options;
    // Without a bundle the test CA is not among the roots the client checks against, so the
    // SystemRoots case is expected to fail.
    if (c.with_ca_bundle) {
        options.ca_bundle = pki().ca_bundle();
    }

    const HttpResponse response = HttpClient(options).get(server.url("/secret"), {}, 20s);

    EXPECT_EQ(response.ok, c.accepted) << response.error;
    if (c.accepted) {
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(server.requests().size(), 1u);
    } else {
        EXPECT_THAT(response.error, Not(IsEmpty()));
        // Status 0 means no HTTP answer was received.
        EXPECT_EQ(response.status, 0);
        // Nothing was sent to a peer that failed verification.
        EXPECT_THAT(server.requests(), IsEmpty());
    }
}

// Only the CA-issued certificate for the right name, with the bundle supplied, is accepted; a
// certificate for another name, or a self-signed one, fails even with the bundle.
INSTANTIATE_TEST_SUITE_P(
    HttpCertificates, HttpTrustTest,
    ::testing::Values(TrustCase{"IssuedByTestCaWithBundle", &TestPki::server, true, true},
                      TrustCase{"IssuedByTestCaSystemRoots", &TestPki::server, false, false},
                      TrustCase{"NameMismatch", &TestPki::wrong_name, true, false},
                      TrustCase{"SelfSigned", &TestPki::self_signed, true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpTest, MissingCaBundleFileFailsInsteadOfFallingBack) {
    auto server =
        https_server([](const LocalHttpRequest&) { return LocalHttpResponse::text("ok"); });
    HttpClientOptions options;
    // A bundle path that does not exist must fail the request instead of falling back on other
    // roots.
    options.ca_bundle = pki().folder() / "no-such-bundle.pem";

    const HttpResponse response = HttpClient(options).get(server->url("/"), {}, 20s);

    EXPECT_FALSE(response.ok);
    EXPECT_THAT(response.error, Not(IsEmpty()));
}

// --- protocols and redirects ------------------------------------------------------------------

class HttpSchemeTest : public HttpTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HttpSchemeTest, DisallowedSchemeIsRefusedAtFirstRequest) {
    const HttpResponse response = trusting_client().get(GetParam(), {}, 10s);

    EXPECT_FALSE(response.ok);
    // Refused for its protocol, not because nothing listens there.
    EXPECT_THAT(response.error, HasSubstr("Protocol"));
    EXPECT_THAT(response.body, Not(HasSubstr("root:")));
}

TEST_P(HttpSchemeTest, RedirectToDisallowedSchemeIsRefused) {
    const std::string location = GetParam();
    auto server = https_server(
        [location](const LocalHttpRequest&) { return LocalHttpResponse::redirect(location); });

    const HttpResponse response = trusting_client().get(server->url("/start"), {}, 10s);

    EXPECT_FALSE(response.ok);
    EXPECT_THAT(response.error, HasSubstr("Protocol"));
    EXPECT_THAT(response.body, Not(HasSubstr("root:")));
    // Exactly one request reached the server, the one answered with the redirect, so the Location
    // was never followed.
    EXPECT_EQ(server->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HttpSchemes, HttpSchemeTest,
                         ::testing::Values("file:///etc/passwd", "dict://127.0.0.1:9/info",
                                           "gopher://127.0.0.1:9/", "scp://127.0.0.1:9/etc/passwd",
                                           "ldap://127.0.0.1:9/"));

TEST_F(HttpTest, RedirectsAreFollowedAcrossAllowedSchemes) {
    LocalHttpsServer plain([](const LocalHttpRequest& request) {
        return LocalHttpResponse::text("arrived at " + request.target);
    });
    // The first hop is a relative 301 on this HTTPS server and the second a 307 to the server
    // built without a TLS identity, so both hops must be followed.
    auto server = https_server([&plain](const LocalHttpRequest& request) {
        if (request.target == "/first") {
            return LocalHttpResponse::redirect("/second", 301);
        }
        return LocalHttpResponse::redirect(plain.url("/final"), 307);
    });

    const HttpResponse response = trusting_client().get(server->url("/first"), {}, 10s);

    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived at /final");
    // The HTTPS server sees /first and /second; the final request goes to the other server.
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(HttpTest, RedirectLoopEndsAfterTheLimit) {
    auto server =
        https_server([](const LocalHttpRequest&) { return LocalHttpResponse::redirect("/again"); });
    const HttpClient client = trusting_client();

    const HttpResponse response = client.get(server->url("/again"), {}, 20s);

    EXPECT_FALSE(response.ok);
    EXPECT_THAT(response.error, HasSubstr("redirect"));
    // The first request plus max_redirects followed hops: a limit of 5, for example, makes the
    // server see 6 requests before the client gives up.
    EXPECT_EQ(server->requests().size(),
              static_cast<std::size_t>(client.options().max_redirects + 1));
}

// --- time-outs and dead peers -----------------------------------------------------------------

TEST_F(HttpTest, PerCallTimeoutEndsATransfer) {
    auto server =
        https_server([](const LocalHttpRequest&) { return LocalHttpResponse::stalled(); });

    // The stall window is far longer than the test: only the per-call time-out can end it.
    const HttpResponse response = trusting_client(600s).get(server->url("/slow"), {}, 1s);

    EXPECT_FALSE(response.ok);
    EXPECT_THAT(response.error, HasSubstr("timed out"));
}

TEST_F(HttpTest, StallWindowEndsATransferWithoutTimeout) {
    // Headers arrive, then silence. (No body bytes before the stall: curl averages the rate over
    // a few seconds, so an early burst would only postpone the verdict and slow the test.)
    auto server =
        https_server([](const LocalHttpRequest&) { return LocalHttpResponse::stalled(""); });
    // A 1 s stall window with no per-call time-out, so the low-speed check alone must end both the
    // in-memory transfer and the sink transfer.
    const HttpClient client = trusting_client(1s);

    const HttpResponse in_memory = client.get(server->url("/stuck"));
    const HttpResponse to_sink =
        client.get_to_sink(server->url("/stuck"), [](std::string_view) { return true; });

    for (const HttpResponse* response : {&in_memory, &to_sink}) {
        EXPECT_FALSE(response->ok);
        // Status is 200 because the headers arrived before the silence, yet ok is false.
        EXPECT_EQ(response->status, 200);
        EXPECT_THAT(response->error, HasSubstr("too slow"));
    }
}

TEST_F(HttpTest, ConnectionRefusedIsAFailure) {
    // A port nothing listens on, so the connection is refused for both schemes and no status is
    // set.
    const std::uint16_t port = test::unused_loopback_port();
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const HttpResponse response =
            trusting_client().get(scheme + "://127.0.0.1:" + std::to_string(port) + "/", {}, 10s);
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.status, 0);
        EXPECT_THAT(response.error, Not(IsEmpty()));
    }
}

// --- FTP store --------------------------------------------------------------------------------

class HttpFtpTest : public ::testing::Test {
  protected:
    // Each test gets a fresh folder under the system temp directory, which TearDown removes with
    // any errors ignored.
    void SetUp() override {
        folder_ = unique_folder();
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path write_file(const std::string& name, const std::string& bytes) const {
        const auto path = folder_ / name;
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        return path;
    }

    static std::filesystem::path unique_folder() {
        // Two random_device draws make it unlikely that two runs share a folder name.
        std::random_device random;
        return std::filesystem::temp_directory_path() /
               ("korvane-ftp-" + std::to_string(random()) + std::to_string(random()));
    }

    // Every byte value, and line ends a text-mode transfer would rewrite.
    static std::string binary_bytes() {
        std::string bytes = "line\r\nnext\nlast\r";
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<char>(i));
        }
        // The 100,000 trailing NUL bytes also catch a transfer that stops at the first zero byte.
        return bytes + std::string(100'000, '\0');
    }

    FakeFtpOptions server_options() const {
        FakeFtpOptions options;
        options.user = "pilot";
        options.password = "s3cret-Pa55";
        // The folders the fake server knows; /nowhere is left out, so changing into it fails.
        options.folders = {"/incoming", "/pub", "/pub/incoming"};
        return options;
    }

    std::filesystem::path folder_;
};

struct FtpStoreCase {
    std::string name;
    std::string directory;
    std::string file_name;
    std::string expected_cwd;  // empty: no CWD at all
    std::string stored_path;
};

class HttpFtpStoreTest : public HttpFtpTest, public ::testing::WithParamInterface<FtpStoreCase> {};

TEST_P(HttpFtpStoreTest, StoresExactBytesInTheFolder) {
    const FtpStoreCase c = GetParam();
    FakeFtpServer server(server_options());
    const auto file = write_file(c.file_name, binary_bytes());

    // A default HttpClient is enough here, since these FTP transfers use no CA bundle.
    const FtpResult result = HttpClient().ftp_store(
        FtpTarget{server.host(), "pilot", "s3cret-Pa55", c.directory}, file, 20s);

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_THAT(result.error, IsEmpty());
    const auto stored = server.stored();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored.contains(c.stored_path)) << stored.begin()->first;
    // The stored bytes must match exactly, which needs the binary type, checked below as TYPE I.
    EXPECT_TRUE(stored.at(c.stored_path) == binary_bytes());

    const auto commands = server.commands();
    EXPECT_THAT(commands, Contains("USER pilot"));
    EXPECT_THAT(commands, Contains("TYPE I"));
    EXPECT_THAT(commands, Contains("STOR " + c.file_name));
    // The login folder needs no CWD, a relative folder is entered as given, and an absolute folder
    // loses its trailing slash.
    if (c.expected_cwd.empty()) {
        EXPECT_THAT(commands, Not(Contains(HasSubstr("CWD"))));
    } else {
        EXPECT_THAT(commands, Contains("CWD " + c.expected_cwd));
    }
}

// Stored paths are absolute on the server, and a file name with a space goes into STOR as it is.
INSTANTIATE_TEST_SUITE_P(
    HttpFtpFolders, HttpFtpStoreTest,
    ::testing::Values(FtpStoreCase{"LoginFolder", "/", "plan.bin", "", "/plan.bin"},
                      FtpStoreCase{"RelativeFolder", "incoming", "plan.bin", "incoming",
                                   "/incoming/plan.bin"},
                      FtpStoreCase{"AbsoluteNestedFolder", "/pub/incoming/", "flight plan.bin",
                                   "/pub/incoming", "/pub/incoming/flight plan.bin"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpFtpTest, WrongPasswordFailsWithoutRevealingIt) {
    FakeFtpServer server(server_options());
    const auto file = write_file("plan.bin", "data");
    const std::string wrong = "Wr0ng-Secret-42";

    const FtpResult result =
        HttpClient().ftp_store(FtpTarget{server.host(), "pilot", wrong, "incoming"}, file, 20s);

    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, Not(IsEmpty()));
    EXPECT_THAT(result.error, Not(HasSubstr(wrong)));
    EXPECT_THAT(server.stored(), IsEmpty());
    // The password did reach the server, so only the error text is checked for it.
    EXPECT_THAT(server.commands(), Contains("PASS " + wrong));  // it did reach the server
}

TEST_F(HttpFtpTest, MissingRemoteFolderFails) {
    FakeFtpServer server(server_options());
    const auto file = write_file("plan.bin", "data");

    const FtpResult result = HttpClient().ftp_store(
        FtpTarget{server.host(), "pilot", "s3cret-Pa55", "/nowhere"}, file, 20s);

    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, Not(IsEmpty()));
    EXPECT_THAT(result.error, Not(HasSubstr("s3cret-Pa55")));
    EXPECT_THAT(server.stored(), IsEmpty());
}

TEST_F(HttpFtpTest, MissingLocalFileFailsBeforeConnecting) {
    FakeFtpServer server(server_options());

    const FtpResult result = HttpClient().ftp_store(
        FtpTarget{server.host(), "pilot", "s3cret-Pa55", "/"}, folder_ / "absent.bin", 20s);

    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("absent.bin"));
    // No recorded commands means the local file check ran before any connection was made.
    EXPECT_THAT(server.commands(), IsEmpty());
}

TEST_F(HttpFtpTest, UnreachableServerFailsWithoutRevealingPassword) {
    const auto file = write_file("plan.bin", "data");
    const std::string host = "127.0.0.1:" + std::to_string(test::unused_loopback_port());

    const FtpResult result =
        HttpClient().ftp_store(FtpTarget{host, "pilot", "s3cret-Pa55", "/"}, file, 20s);

    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, Not(IsEmpty()));
    EXPECT_THAT(result.error, Not(HasSubstr("s3cret-Pa55")));
}

struct FtpUrlCase {
    FtpTarget target;
    std::string file;
    std::string url;
};

TEST(HttpFtpUrl, BuildsUrlWithoutCredentials) {
    // The local file's folders are dropped and only its name is kept; a trailing slash on the host
    // and an empty directory give the same URL as "/"; a port is kept and a space becomes %20;
    // with a scheme given, an absolute directory has each slash escaped as %2F, so the path starts
    // at the server root instead of the login folder.
    const std::vector<FtpUrlCase> cases = {
        {{"files.example.test", "u", "pw", "/"}, "/tmp/a.zip", "ftp://files.example.test/a.zip"},
        {{"files.example.test/", "u", "pw", ""}, "a.zip", "ftp://files.example.test/a.zip"},
        {{"files.example.test:2121", "u", "pw", "up"},
         "x/b c.zip",
         "ftp://files.example.test:2121/up/b%20c.zip"},
        {{"ftps://files.example.test", "u", "pw", "/in/box/"},
         "c.zip",
         "ftps://files.example.test/%2Fin%2Fbox/c.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string url = ftp_store_url(c.target, c.file);
        EXPECT_EQ(url, c.url);
        // Neither user nor password may ever be part of the URL.
        EXPECT_THAT(url, Not(HasSubstr("pw")));
    }
}

}  // namespace
}  // namespace korvane
