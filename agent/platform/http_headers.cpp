/*
 * Finds the value for a header name in an ordered list of name–value pairs, comparing names
 * without regard to ASCII case.
 */
#include "platform/http_headers.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace vok::platform {

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
    const auto it = std::find_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return boost::beast::iequals(h.first, name); });
    return it != headers.end() ? &it->second : nullptr;
}

}  // namespace vok::platform
