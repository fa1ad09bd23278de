/*
 * Sets up TLS for each client in a fixed order: a context first, then, on each connection's SSL
 * handle, the server name and host check before the handshake, and finally the wording of a failed
 * handshake. Every set-up failure becomes std::runtime_error through setup_failure, which only
 * builds the exception for the caller to throw.
 */
#include "platform/tls.hpp"

#include <cstdlib>
#include <stdexcept>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>

#include "platform/net_text.hpp"

namespace vok::platform {

namespace ssl = boost::asio::ssl;

namespace {

std::runtime_error setup_failure(const std::string& where, const std::string& why) {
    return std::runtime_error("TLS set-up for " + where + ": " + why);
}

}  // namespace

// The function-try-block turns any exception from Boost.Asio into the same set-up error, for
// example one raised by loading an unreadable SSL_CERT_FILE. A verifying context loads that file
// only when the variable is set and not empty.
ssl::context make_client_tls_context(bool verify, const std::string& where) try {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!verify) {
        ctx.set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx.set_verify_mode(ssl::verify_peer);
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file != nullptr && *file != '\0') {
        ctx.load_verify_file(file);
    }
    // An unset or empty SSL_CERT_DIR falls back to OpenSSL's built-in directory, so a trust
    // directory is always added.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr || *dir == '\0') {
        dir = X509_get_default_cert_dir();
    }
    boost::system::error_code ec;
    ctx.add_verify_path(dir, ec);  // a missing directory only means fewer trusted roots
    return ctx;
} catch (const std::exception& e) {
    throw setup_failure(where, e.what());
}

void prepare_client_tls(SSL* ssl, const std::string& host, bool verify, const std::string& where) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    const bool ip_literal = !ec.failed();
    // RFC 6066: no SNI for IP literals.
    if (!ip_literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        throw setup_failure(where, "cannot set the server name " + host);
    }
    if (!verify) {
        return;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Flags 0 keep OpenSSL's default rules for matching host names.
    const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) {
        throw setup_failure(where, "cannot set the host check for " + host);
    }
}

std::string describe_tls_failure(const std::string& where, const boost::system::error_code& ec, SSL* ssl,
                                 bool verify) {
    std::string text = "TLS handshake with " + where + " failed: " + describe_error(ec);
    // OpenSSL's "certificate verify failed" alone does not say which check refused the server. Without
    // verification the result is recorded but did not fail the handshake, so it would mislead.
    if (const long result = SSL_get_verify_result(ssl); verify && result != X509_V_OK) {
        text += std::string(": ") + X509_verify_cert_error_string(result);
    }
    return text;
}

}  // namespace vok::platform
