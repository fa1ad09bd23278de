/*
 * Checks that the shared test certificate is PEM text and that a client TLS context can be
 * created.
 */
#include <gtest/gtest.h>

#include "platform/tls.hpp"
#include "test_certs.hpp"

TEST(Tls, TestCertificateIsMade) {
    const auto& cert = vok::test::test_certificate();
    EXPECT_NE(cert.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    auto ctx = vok::platform::make_client_tls_context(true);
    EXPECT_NE(ctx.native_handle(), nullptr);
}
