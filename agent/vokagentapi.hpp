// The agent's service operations: forwarding HTTP requests to local services and installing software.
#pragma once

#include <string>

#include "vokobject.hpp"

namespace vok {

class VokAgentApi : public VokObject {
public:
    explicit VokAgentApi(std::string name = "VokAgentApi", const Logger* upstream_logger = nullptr);
};

}  // namespace vok
