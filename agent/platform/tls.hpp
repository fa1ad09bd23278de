// TLS client set-up shared by every network client of the agent, and the one wording of its failures.
#pragma once

#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace vok::platform {

// A client context. With `verify` the server certificate must chain to the system trust store, which is
// looked up on demand in the hashed certificate directory (no parse of the whole bundle at start).
// SSL_CERT_FILE and SSL_CERT_DIR keep their OpenSSL meaning, so a throw-away CA can be brought in.
// Throws std::runtime_error "TLS set-up for <where>: ..." (an unreadable SSL_CERT_FILE, say).
boost::asio::ssl::context make_client_tls_context(bool verify, const std::string& where);

// Sets SNI and, with `verify`, the check of the certificate against `host` (a name or an IP address) on a
// stream's SSL handle. Call before the handshake. Throws std::runtime_error "TLS set-up for <where>: ...".
void prepare_client_tls(SSL* ssl, const std::string& host, bool verify, const std::string& where);

// "TLS handshake with <where> failed: ...": the handshake's error and, when verification refused the
// server, which check did.
std::string describe_tls_failure(const std::string& where, const boost::system::error_code& ec, SSL* ssl,
                                 bool verify);

}  // namespace vok::platform
