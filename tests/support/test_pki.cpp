/*
 * Generates a throw-away P-256 certificate authority at run time and signs server certificates
 * with it, keeping everything as PEM text. The constructor makes the CA first. It then makes three
 * identities: one issued by the CA for the loopback names, one issued by the CA for another name,
 * and one self-signed for the loopback names. Finally it writes the CA certificate alone into a
 * fresh temporary folder as the client bundle. issue parses the stored CA PEM again on each call,
 * so it holds no live OpenSSL objects and can stay const. Each failing OpenSSL call goes through
 * fail, which throws std::runtime_error carrying the library's error text.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace korvane::test {
namespace {

// These deleters let unique_ptr release each OpenSSL object on every path, including when check
// throws partway through building a certificate.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;

[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    throw std::runtime_error("test PKI: " + what + ": " + text.data());
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is passed so the authority key identifier extension can find the signer's subject
    // key identifier; for a self-signed certificate the issuer and subject are the same
    // certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "certificate extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding extension");
}

// issuer == nullptr makes the certificate self-signed with its own key.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const std::string& alt_names) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // Version value 2 selects X.509 v3, which the extensions added below require.
    check(X509_set_version(cert.get(), 2) == 1, "certificate version");

    std::array<unsigned char, 16> serial_bytes{};
    check(RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) == 1, "serial");
    // Clearing the top bit keeps the 16-byte big-endian value positive when it is encoded as an
    // ASN.1 INTEGER.
    serial_bytes[0] &= 0x7f;  // serial numbers are positive
    BIGNUM* serial = BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr);
    check(serial != nullptr, "serial");
    const bool serial_set =
        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    // The BIGNUM is freed before the check, so it is released even when the conversion failed.
    BN_free(serial);
    check(serial_set, "serial");

    // Back-dated an hour so clock differences between test hosts never matter.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    // Valid for seven days from now: 7 * 24 * 3600 = 604800 seconds.
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "validity");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Korvane tests"), -1,
                                     -1, 0) == 1,
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    // With no issuer the certificate names itself as issuer, which is what makes it self-signed.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");

    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Leaf certificates are marked non-CA and limited to server authentication. Their
        // alternative names are what a client matches against the host it connected to.
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier, which links them to the CA's
    // subject key identifier.
    if (issuer != nullptr) {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }

    EVP_PKEY* signing_key = issuer_key != nullptr ? issuer_key : key;
    check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the data is copied into the string before
    // the caller frees the BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, with no cipher and no passphrase, so a server can load it
    // directly.
    check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return bio_text(bio.get());
}

Cert read_cert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "certificate buffer");
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "reading certificate");
    return cert;
}

Pkey read_key(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "key buffer");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading key");
    return key;
}

std::filesystem::path make_unique_folder() {
    std::array<unsigned char, 8> random{};
    check(RAND_bytes(random.data(), static_cast<int>(random.size())) == 1, "folder name");
    std::string name = "korvane-pki-";
    // Each of the 8 random bytes becomes two hex digits, giving a 16-character suffix; for
    // example, byte 0x3c appends "3c".
    for (unsigned char byte : random) {
        constexpr char digits[] = "0123456789abcdef";
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    auto folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(folder);
    return folder;
}

constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TestPki::TestPki() {
    Pkey ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Korvane Test CA", nullptr, nullptr, true, "");
    ca_cert_pem_ = cert_pem(ca.get());
    ca_key_pem_ = key_pem(ca_key.get());

    server_ = issue("localhost", kLoopbackNames);
    wrong_name_ = issue("elsewhere.invalid", "DNS:elsewhere.invalid");

    Pkey own_key = new_key();
    Cert own = make_cert(own_key.get(), "localhost", nullptr, nullptr, false, kLoopbackNames);
    // Same key type and loopback names as server_, but signed with its own key, so a client that
    // trusts only the CA must refuse it.
    self_signed_ = TlsIdentity{cert_pem(own.get()), key_pem(own_key.get())};

    folder_ = make_unique_folder();
    ca_bundle_ = folder_ / "ca.pem";
    std::ofstream out(ca_bundle_, std::ios::binary);
    out << ca_cert_pem_;
    // The stream is flushed and checked here, so a failed write throws instead of leaving tests
    // with an empty bundle.
    if (!out.flush()) {
        throw std::runtime_error("test PKI: cannot write " + ca_bundle_.string());
    }
}

TestPki::~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

TlsIdentity TestPki::issue(std::string_view common_name, std::string_view alt_names) const {
    // Both CA parts are parsed again from PEM on each call, and each issued certificate gets a
    // fresh key.
    Cert ca = read_cert(ca_cert_pem_);
    Pkey ca_key = read_key(ca_key_pem_);
    Pkey key = new_key();
    Cert cert = make_cert(key.get(), std::string(common_name), ca.get(), ca_key.get(), false,
                          std::string(alt_names));
    return TlsIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace korvane::test
