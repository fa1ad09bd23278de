// The control channel's request path: a message as the server sends it, through on_message, routing and
// the answer's text. Requests whose route reaches into the system (device information, installation,
// forwarding, terminal sessions) are left out before the agent sees them: they would measure the machine,
// run dpkg, open connections or fork.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "vokagent.hpp"
#include "vokglobals.hpp"

namespace {

bool is_text(const vok::platform::Json& object, const char* key, std::initializer_list<const char*> texts) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    for (const char* text : texts) {
        if (it->get_ref<const std::string&>() == text) {
            return true;
        }
    }
    return false;
}

bool reaches_the_system(const std::string& message) {
    vok::platform::Json request;
    try {
        request = vok::platform::parse_json(message);
    } catch (const vok::platform::JsonError&) {
        return false;  // the agent refuses it before routing
    }
    if (!request.is_object()) {
        return false;
    }
    if (is_text(request, "type", {"proxy"})) {
        return true;
    }
    return is_text(request, "type", {"agent"}) && (is_text(request, "service", {"devinfo", "install"}) ||
                                                   (is_text(request, "service", {"terminal"}) &&
                                                    is_text(request, "action", {"connect", "disconnect"})));
}

vok::VokAgent& agent() {
    static vok::VokAgent* instance = [] {
        char root[] = "/tmp/vok-fuzz-request.XXXXXX";
        if (::mkdtemp(root) == nullptr) {
            std::abort();
        }
        vok::initialize({.root_directory = std::string(root) + "/"});  // no route here touches it
        return new vok::VokAgent();  // lives as long as the process, like the agent's own
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    if (reaches_the_system(message)) {
        return -1;
    }
    std::optional<std::string> reply;
    try {
        reply = agent().on_message(message);
    } catch (const std::exception&) {
        return 0;  // not JSON or not an object: the control client closes the connection, as it must
    }
    // Every answer is one JSON object naming the request's type and service, whatever the request held.
    const vok::platform::Json answer = vok::platform::parse_json(reply.value());
    if (!answer.is_object() || !answer.contains("ok") || !answer.contains("type") ||
        !answer.contains("service")) {
        std::abort();
    }
    return 0;
}
