// The agent object: enrolment, one control connection per attempt, request dispatch and the background job
// slot.
//
// Thread contract: the daemon's main-loop thread calls everything but disconnect/stop_jobs, which the main
// thread calls when the agent stops. The job slot is guarded by `job_lock`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "vokagentapi.hpp"
#include "vokobject.hpp"
#include "vokshell.hpp"
#include "vokwebsocket.hpp"

namespace vok {

// A request field that is missing; the description is the field's name in single quotes, e.g. 'type'.
class KeyError : public std::runtime_error {
public:
    explicit KeyError(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

// The member `key` of an object; KeyError when it is missing, a failure when `object` is not an object.
const Json& json_member(const Json& object, const std::string& key);

class VokAgent : public VokObject {
public:
    explicit VokAgent(const Logger* upstream_logger = nullptr);

    // One control connection from the opening handshake to the end of the receive loop. True when it ended
    // gracefully; false on failure, with connection_error_code the HTTP status of a refused handshake or 9999.
    bool connect(std::optional<std::string> device_token = std::nullopt);
    void disconnect();
    void stop_jobs();

    void on_open();
    std::optional<std::string> on_message(const std::string& message);
    void on_close();
    Json request_handler(const Json& request);

    std::optional<std::string> token;
    std::optional<std::string> device_token;
    std::string TOKEN_FILE;
    std::string DEVICE_TOKEN_FILE;
    VokWebsocket ws;
    std::shared_ptr<VokShellDaemon> terminal_app;
    std::optional<platform::ChildProcess> background_process;
    VokAgentApi agentapi;

    std::string register_error;
    int connection_error_code = 0;

    std::mutex job_lock;  // guards terminal_app and background_process

private:
    Json route(const Json& request);
};

}  // namespace vok
