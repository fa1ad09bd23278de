// TLS client set-up shared by every network client of the agent.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace vok::platform {

// A client context. With `verify` the server certificate must chain to the system trust store, which is
// looked up on demand in the hashed certificate directory (no parse of the whole bundle at start).
// SSL_CERT_FILE and SSL_CERT_DIR keep their OpenSSL meaning, so a throw-away CA can be brought in.
boost::asio::ssl::context make_client_tls_context(bool verify);

// Sets SNI and, with `verify`, the check of the certificate against `host` (a name or an IP address) on a
// stream's SSL handle. Call before the handshake. Throws std::runtime_error on failure.
void prepare_client_tls(SSL* ssl, const std::string& host, bool verify);

}  // namespace vok::platform
