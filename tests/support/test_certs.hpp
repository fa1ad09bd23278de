// Throw-away TLS material for loopback fixture servers, made in memory at test time.
#pragma once

#include <string>

namespace vok::test {

struct TestCertificate {
    std::string ca_pem;    // the CA that signed the server certificate
    std::string cert_pem;  // server certificate for "localhost" and 127.0.0.1
    std::string key_pem;   // server private key
};

// Made once per process and reused.
const TestCertificate& test_certificate();

// Writes the CA to a file in a temporary directory and returns its path, for SSL_CERT_FILE.
const std::string& test_ca_file();

}  // namespace vok::test
