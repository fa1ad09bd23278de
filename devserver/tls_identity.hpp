// The server's TLS identity: a certificate and key the operator gives, or a self-signed certificate made on
// first start in the state directory for the address the server listens on.
#pragma once

#include <string>

#include <boost/asio/ssl.hpp>

namespace vok::devserver {

struct TlsFiles {
    std::string certificate;  // PEM, the server's certificate first (a chain may follow)
    std::string key;          // PEM private key
};

// "tls_cert.pem" and "tls_key.pem" in `state_dir`, made when missing or when the certificate there does not
// name `address` (an IP address), which the agents check it against. Valid for 825 days; the key is
// a P-256 key, readable by its owner only. `made` tells whether a new one was made.
TlsFiles self_signed_identity(const std::string& state_dir, const std::string& address, bool& made);

// The SHA-256 fingerprint of the first certificate in a PEM file, as "AB:CD:...". Throws when it cannot
// read one.
std::string certificate_fingerprint(const std::string& certificate_file);

// A server context with the certificate chain and key loaded; TLS 1.2 and later. Throws with a description
// naming the file that could not be used.
void load_identity(boost::asio::ssl::context& context, const TlsFiles& files);

}  // namespace vok::devserver
