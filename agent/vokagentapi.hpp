// The agent's service operations: forwarding HTTP requests to local services and installing software.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "vokobject.hpp"

namespace vok {

class VokAgentApi : public VokObject {
public:
    explicit VokAgentApi(std::string name = "VokAgentApi", const Logger* upstream_logger = nullptr);

    // Makes the HTTP request a "proxy" request describes, over TCP or a Unix-domain socket, and gives
    // {"ok": ..., "response": [body, status]}. A failure of the exchange itself is thrown to the caller.
    Json forward_request(const Json& request);
};

}  // namespace vok
