#include "vokagentapi.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

#include "platform/http_client.hpp"

namespace vok {
namespace {

// A local service that has not answered in a minute is not going to; the control channel waits meanwhile.
constexpr auto kForwardTimeout = std::chrono::seconds(60);
constexpr std::string_view kUnixScheme = "http+unix://";

// A field of the request; absent counts as null.
Json field(const Json& request, const char* key) {
    const auto it = request.find(key);
    return it == request.end() ? Json(nullptr) : *it;
}

std::string text_field(const Json& request, const char* key) {
    const Json value = field(request, key);
    if (!value.is_string()) {
        throw std::runtime_error(std::string("'") + key + (value.is_null() ? "' is missing" : "' is not text"));
    }
    return value.get<std::string>();
}

Json result(bool ok, Json response) {
    Json out = Json::object();
    out["ok"] = ok;
    out["response"] = std::move(response);
    return out;
}

Json refusal(const std::string& message, int status) {
    return result(false, Json::array({Json{{"message", message}}, status}));
}

std::string socket_path_of(std::string base_url) {
    if (base_url.rfind(kUnixScheme, 0) == 0) {
        base_url.erase(0, kUnixScheme.size());
    }
    for (size_t pos; (pos = base_url.find("%2F")) != std::string::npos;) {
        base_url.replace(pos, 3, "/");
    }
    return base_url;
}

// The whole body as one JSON value; else one value per line (an empty body gives []); else nothing.
std::optional<Json> parse_body(const std::string& body) {
    try {
        return parse_json(body);
    } catch (const JsonError&) {
    }
    Json values = Json::array();
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos) {
            end = body.size();
        }
        std::string_view line(body.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        try {
            values.push_back(parse_json(line));  // an empty line is not a value either
        } catch (const JsonError&) {
            return std::nullopt;
        }
        pos = end + 1;
    }
    return values;
}

std::string method_text(const Json& method) { return method.is_string() ? method.get<std::string>() : to_json_text(method); }

}  // namespace

VokAgentApi::VokAgentApi(std::string name_, const Logger* upstream_logger)
    : VokObject(std::move(name_), upstream_logger) {}

Json VokAgentApi::forward_request(const Json& request) {
    const Json method = field(request, "method");
    const Json headers = field(request, "headers");
    const Json body = field(request, "body");
    const Json target = field(request, "target");
    const Json verify = field(request, "verify");

    platform::HttpRequest call;
    if (target == "port") {
        call.url = text_field(request, "base_url") + text_field(request, "url");
    } else if (target == "socket") {
        const std::string base_url = text_field(request, "base_url");
        call.unix_socket = socket_path_of(base_url);
        struct stat st{};
        if (::stat(call.unix_socket.c_str(), &st) != 0) {
            return refusal("Target socket not found", 404);
        }
        // The socket path stands in for the host; what follows it is the request target.
        call.url = "http://localhost" + text_field(request, "url");
    } else {
        return refusal("Unknown request target", 400);
    }
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
        return refusal("Unknown method " + method_text(method), 400);
    }
    call.method = method.get<std::string>();
    bool has_content_type = false;
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            if (!value.is_string()) {
                throw std::runtime_error("header '" + name + "' is not text");
            }
            has_content_type = has_content_type || strcasecmp(name.c_str(), "Content-Type") == 0;
            call.headers.emplace_back(name, value.get<std::string>());
        }
    } else if (!headers.is_null()) {
        throw std::runtime_error("'headers' is not an object");
    }
    if (!body.is_null()) {
        call.body = to_json_text(body);
        if (!has_content_type) {
            call.headers.emplace_back("Content-Type", "application/json");
        }
    }
    call.verify = verify != false;  // only an explicit false turns verification off
    call.timeout = kForwardTimeout;

    const platform::HttpResponse answer = platform::http_request(call);
    logger->debug("RESPONSE : " + answer.body);
    std::optional<Json> parsed = parse_body(answer.body);
    if (!parsed) {
        return refusal("Failed to resolve " + answer.body + ", not json type", 400);
    }
    return result(true, Json::array({std::move(*parsed), answer.status}));
}

}  // namespace vok
