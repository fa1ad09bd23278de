#include "platform/json_object.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cstring>

namespace vok::platform::detail {
namespace {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Drawn once per process. Without randomness the index still works; it only loses its defence against
// chosen keys.
SipKey draw_key() {
    std::array<std::uint64_t, 2> words{};
    if (getrandom(words.data(), sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words)) {
        words = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    }
    return {words[0], words[1]};
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

}  // namespace

// SipHash-1-3: one compression round per word and three at the end, as hash tables keyed by untrusted
// text commonly use it.
std::uint64_t json_key_hash(std::string_view key) noexcept {
    // A local static: a JSON object built during another file's static initialisation must not hash
    // under a key that changes afterwards.
    static const SipKey kKey = draw_key();
    SipState s{kKey.k0 ^ 0x736f6d6570736575ULL, kKey.k1 ^ 0x646f72616e646f6dULL,
               kKey.k0 ^ 0x6c7967656e657261ULL, kKey.k1 ^ 0x7465646279746573ULL};
    const char* p = key.data();
    std::size_t left = key.size();
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        s.absorb(word);
    }
    std::uint64_t last = static_cast<std::uint64_t>(key.size()) << 56;
    for (std::size_t i = 0; i < left; ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vok::platform::detail
