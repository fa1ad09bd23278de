#include "vokagentapi.hpp"

namespace vok {

VokAgentApi::VokAgentApi(std::string name_, const Logger* upstream_logger)
    : VokObject(std::move(name_), upstream_logger) {}

}  // namespace vok
