// Test thread. A throw-away certificate authority and server certificates made at test time;
// construction throws std::runtime_error when OpenSSL fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::test {

// A certificate (PEM, leaf first) and its private key (PEM), as a TLS server presents them.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

// Holds a fresh CA in a temporary folder (removed on destruction) and three server identities:
// one a client trusting the CA must accept and two it must refuse.
class TestPki {
  public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // PEM file holding only the CA certificate: what a client gets as its CA bundle.
    const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
    const std::string& ca_pem() const { return ca_cert_pem_; }

    // Issued by the CA for localhost and 127.0.0.1.
    const TlsIdentity& server() const { return server_; }
    // Issued by the CA, but for a name that is neither localhost nor 127.0.0.1.
    const TlsIdentity& wrong_name() const { return wrong_name_; }
    // For localhost and 127.0.0.1, but self-signed: no CA vouches for it.
    const TlsIdentity& self_signed() const { return self_signed_; }

    // Another identity issued by the CA; alt_names in OpenSSL syntax ("DNS:a,IP:127.0.0.2").
    TlsIdentity issue(std::string_view common_name, std::string_view alt_names) const;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path ca_bundle_;
    std::string ca_cert_pem_;
    std::string ca_key_pem_;
    TlsIdentity server_;
    TlsIdentity wrong_name_;
    TlsIdentity self_signed_;
};

}  // namespace korvane::test
