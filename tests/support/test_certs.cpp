/*
 * Makes, on first use, a throw-away CA and a server certificate for localhost signed by it, both
 * on P-256 keys, and returns them as PEM text. make_test_certificate builds the self-signed CA,
 * then the leaf with the CA as issuer, and pem_of serializes each; test_certificate keeps the
 * result in a function-local static so generation happens once per process, and test_ca_file
 * writes the CA PEM once to a fresh directory. Each OpenSSL object sits in a unique_ptr with its
 * matching free function, so a throw from check frees what was already built.
 */
#include "test_certs.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vok::test {
namespace {

// The free function is a template argument, so the unique_ptr stores no deleter and stays
// pointer-sized.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// OpenSSL calls report success as 1 and failure as 0 or negative; a true pointer check converts to
// 1.
void check(int ok, const char* what) {
    if (ok <= 0) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject in the context let extensions that refer to either certificate be
    // built.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext adds a copy, so the extension made here is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert cert(X509_new());
    // Versions count from zero, so 2 makes an X.509 v3 certificate, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, to allow for clock skew, until a year from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // With no issuer the certificate signs itself and names its own subject as issuer.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()), "X509_sign");
    return cert;
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The data points into the BIO's memory, so it is copied into the string before the BIO is
    // freed.
    return {data, static_cast<size_t>(len)};
}

std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no password, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM key");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<size_t>(len)};
}

TestCertificate make_test_certificate() {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "vokagent test CA", nullptr, ca_key.get(), 1, true);
    Key key = make_key();
    Cert cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
    return {pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace

const TestCertificate& test_certificate() {
    // Static initialization runs once and is thread-safe; if it throws, the next call tries again.
    static const TestCertificate certificate = make_test_certificate();
    return certificate;
}

const std::string& test_ca_file() {
    static const std::string path = [] {
        char dir[] = "/tmp/vok-test-ca-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        std::string file = std::string(dir) + "/ca.pem";
        std::ofstream(file) << test_certificate().ca_pem;
        return file;
    }();
    return path;
}

}  // namespace vok::test
