// The header list every client of the agent sends and reads: names and values in their order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name`, compared without case as HTTP names are; nullptr if none.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

}  // namespace vok::platform
