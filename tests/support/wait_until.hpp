// Waits for a condition that another thread or process makes true, with a deadline generous enough for a
// shared and busy machine; and the time a call took.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vok::test {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How long `call` took, for a test of a time limit (a bound far from the limit, never a tight one).
template <typename Call>
std::chrono::steady_clock::duration time_of(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
}

}  // namespace vok::test
