/*
 * Loads or creates the server's two keys in a state directory, and supplies the random, time and
 * comparison helpers around them. load_or_create_keys makes the directory, then passes each key
 * file through key_file. key_file reads the file with read_file or, when it does not exist, makes
 * a key and writes it. random_hex and random_bytes both draw on OpenSSL's RAND_bytes.
 */
#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"

namespace vok::devserver {
namespace {

constexpr std::size_t kSigningKeySize = 32;
constexpr std::size_t kConsoleKeySize = 32;  // hex characters

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    return out;
}

// The whole file, or none when it does not exist.
bool read_file(const std::string& path, std::string& out) {
    // O_NOFOLLOW makes a symbolic link at `path` fail to open. Only a missing file (ENOENT) counts
    // as absent; any other failure throws.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) {
            return false;
        }
        throw system_error("cannot open " + path);
    }
    out.clear();
    char buffer[256];
    while (true) {
        const ssize_t n = fd.read_some(buffer, sizeof buffer);
        if (n < 0) {
            throw system_error("cannot read " + path);
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // The bound is checked after each read, so up to one 256-byte read past 4096 bytes comes
        // in before the throw.
        if (out.size() > 4096) {
            throw std::runtime_error(path + " is too large for a key file");
        }
    }
}

// The key in `path`; made from `make()` and stored when the file does not exist yet.
template <class Make, class Valid>
std::string key_file(const std::string& path, Make make, Valid valid) {
    std::string key;
    if (read_file(path, key)) {
        // An existing file is never rewritten here: one of the wrong form stops the start instead.
        if (!valid(key)) {
            throw std::runtime_error(
                path + " does not hold a key of the expected form; remove it to make a new one");
        }
        return key;
    }
    key = make();
    try {
        platform::write_private_file(path, key);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot store " + path + ": " + e.what());
    }
    return key;
}

}  // namespace

Keys load_or_create_keys(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Make missing parents too, as `mkdir -p` would.
        const std::size_t slash = dir.find_last_of('/');
        // Only a missing parent (ENOENT) is worth a retry. A path without a slash, or whose only
        // slash is the leading one, has no parent to make.
        if (errno != ENOENT || slash == std::string::npos || slash == 0) {
            throw system_error("cannot make the state directory " + dir);
        }
        load_or_create_keys(dir.substr(0, slash));
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw system_error("cannot make the state directory " + dir);
        }
    }
    Keys keys;
    keys.signing_key = key_file(
        dir + "/signing.key", [] { return random_bytes(kSigningKeySize); },
        [](const std::string& k) { return k.size() == kSigningKeySize; });
    keys.console_key = key_file(
        dir + "/console_key", [] { return random_hex(kConsoleKeySize / 2); },
        [](const std::string& k) {
            return k.size() == kConsoleKeySize &&
                   k.find_first_not_of("0123456789abcdef") == std::string::npos;
        });
    return keys;
}

std::string random_hex(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high half first: the byte 0xA3 writes "a3", so the result is
    // twice `bytes` long.
    for (const char c : random_bytes(bytes)) {
        out += kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::string iso_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool same_secret(std::string_view given, std::string_view expected) {
    // Unequal lengths return at once; only the comparison of contents takes constant time.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace vok::devserver
