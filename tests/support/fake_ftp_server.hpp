// Test thread builds it; sessions run on the server's own thread. A minimal FTP server on
// 127.0.0.1 with an ephemeral port (USER, PASS, PWD, CWD, TYPE, EPSV, PASV, STOR, QUIT) that keeps
// what is stored in memory; construction throws when the port cannot be opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvane::test {

struct FakeFtpOptions {
    std::string user = "pilot";
    std::string password = "secret";
    // Absolute folders CWD may enter; "/" (the login folder) always exists.
    std::set<std::string> folders;
};

class FakeFtpServer {
  public:
    explicit FakeFtpServer(FakeFtpOptions options);
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:<port>", as an FTP host setting names it.
    std::string host() const;
    // Every command line received, in order, as sent (including the PASS argument).
    std::vector<std::string> commands() const;
    // Stored files by absolute path ("/incoming/plan.fms") with their exact bytes.
    std::map<std::string, std::string> stored() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::test
