// SHA-256 of a stream of bytes, on OpenSSL's EVP interface.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vok::platform {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest in lower-case hex; the object is spent afterwards.
    std::string hex_digest();

  private:
    evp_md_ctx_st* ctx_;
};

}  // namespace vok::platform
