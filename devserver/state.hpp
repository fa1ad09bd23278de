// The server's state directory and the small utilities around it: the signing key, the console key and the
// organisation token file, random identifiers and ISO times.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vok::devserver {

struct Keys {
    std::string signing_key;  // 32 raw bytes: the HS256 key of every token the server issues and checks
    std::string console_key;  // 32 hex characters: the bearer key of the console and its API
};

// Reads the keys from `dir`, making the directory (0700) and each missing key file (0600) first. A key file
// that exists with the wrong size is an error rather than silently replaced: tokens already handed out
// depend on it. Throws std::runtime_error with a description that never holds a key.
Keys load_or_create_keys(const std::string& dir);

// `bytes` random bytes from the operating system's generator, written as lower-case hex.
std::string random_hex(std::size_t bytes);

// "2026-12-17T01:02:03Z"
std::string iso_time(std::chrono::system_clock::time_point when);

// Compares two secrets in constant time for their common length.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace vok::devserver
