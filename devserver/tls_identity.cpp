/*
 * Makes, reads and loads the server's TLS identity with OpenSSL. self_signed_identity reads any
 * certificate already in the state directory. When there is none, or it does not name the address,
 * make_identity generates a key and a self-signed certificate and writes both as PEM.
 * load_identity then puts the files into an Asio context. OpenSSL objects are held in unique_ptrs
 * whose deleters are the library's free functions.
 */
#include "tls_identity.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/text_file.hpp"

namespace vok::devserver {
namespace {

constexpr long kValidDays = 825;  // the longest validity that browsers accept for a server certificate

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

std::runtime_error tls_error(const std::string& what) {
    // Takes the earliest queued error for the message and clears the rest, so no stale error
    // reaches a later report.
    const unsigned long code = ERR_get_error();
    char reason[256] = "unknown reason";
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    ERR_clear_error();
    return std::runtime_error(what + ": " + reason);
}

X509Ptr read_certificate(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        // A missing, unreadable or non-PEM file yields null. The queue is cleared so that these
        // expected failures do not show up in a later tls_error.
        ERR_clear_error();
        return nullptr;
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both `cert`, since it signs itself. The "hash" subject key identifier
    // is computed from its public key, which must already be set.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        throw tls_error("cannot add the certificate extension " + value);
    }
}

template <class Write>
std::string pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        throw tls_error("cannot write PEM");
    }
    char* data = nullptr;
    // The data belongs to the memory BIO, so it is copied into the string before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void make_identity(const TlsFiles& files, const std::string& address) {
    const KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    const BnPtr serial(BN_new());
    // Version value 2 is X.509 v3, which the extensions need. 63 random bits keep the serial
    // positive and within eight bytes. The start is set an hour back to allow for clocks behind
    // this one, and the end, 825 days ahead, is 71,280,000 seconds.
    if (!key || !cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
        BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600) == nullptr ||
        X509_set_pubkey(cert.get(), key.get()) != 1) {
        throw tls_error("cannot make a certificate");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string common_name = "vok-devserver " + address;
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        throw tls_error("cannot name the certificate");
    }
    // The agents check the address against this IP entry of the subject alternative name.
    add_extension(cert.get(), NID_subject_alt_name, "IP:" + address);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, so only zero means failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw tls_error("cannot sign the certificate");
    }
    // The key first: a certificate without its key would be taken as complete at the next start.
    platform::write_private_file(files.key, pem([&](BIO* b) {
                                     return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0,
                                                                     nullptr, nullptr);
                                 }));
    platform::write_private_file(files.certificate,
                                 pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
}

}  // namespace

TlsFiles self_signed_identity(const std::string& state_dir, const std::string& address, bool& made) {
    const TlsFiles files{state_dir + "/tls_cert.pem", state_dir + "/tls_key.pem"};
    const X509Ptr existing = read_certificate(files.certificate);
    // X509_check_ip_asc returns 1 only on a match. A new identity is made when there is no
    // readable certificate, when it does not name the address, or when the check fails.
    made = !existing || X509_check_ip_asc(existing.get(), address.c_str(), 0) != 1;
    if (made) {
        make_identity(files, address);
    }
    return files;
}

std::string certificate_fingerprint(const std::string& certificate_file) {
    const X509Ptr cert = read_certificate(certificate_file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) {
        throw tls_error("cannot read a certificate from " + certificate_file);
    }
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        char byte[4];
        // SHA-256 gives 32 bytes, written as 32 upper-case pairs joined by colons: 95 characters.
        // Four bytes hold ":AB" and its terminator.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += byte;
    }
    return text;
}

void load_identity(boost::asio::ssl::context& context, const TlsFiles& files) {
    // Refusing SSL 2, SSL 3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
    context.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                        boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                        boost::asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    context.use_certificate_chain_file(files.certificate, ec);
    if (ec) {
        throw std::runtime_error("cannot use the certificate " + files.certificate + ": " + ec.message());
    }
    context.use_private_key_file(files.key, boost::asio::ssl::context::pem, ec);
    if (ec) {
        throw std::runtime_error("cannot use the key " + files.key + ": " + ec.message());
    }
}

}  // namespace vok::devserver
