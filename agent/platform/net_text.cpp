/*
 * Turns a Boost error code or a time limit into the short text that network failure messages
 * quote.
 */
#include "platform/net_text.hpp"

namespace vok::platform {

std::string describe_error(const boost::system::error_code& ec) {
    return ec.message() + " (" + ec.category().name() + ")";
}

std::string describe_limit(std::chrono::milliseconds limit) {
    // Exact whole seconds only: 2000 gives "2 s", 1500 gives "1500 ms", and 0 gives "0 s".
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + " s";
    }
    return std::to_string(limit.count()) + " ms";
}

}  // namespace vok::platform
