// The wording of network failures that every client of the agent shares.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

namespace vok::platform {

// "Connection refused (system)": the error's text and where it comes from.
std::string describe_error(const boost::system::error_code& ec);

// "10 s", or "500 ms" for a limit that is not whole seconds.
std::string describe_limit(std::chrono::milliseconds limit);

}  // namespace vok::platform
