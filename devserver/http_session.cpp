#include "http_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include <boost/url/parse.hpp>

#include "server.hpp"
#include "signed_token.hpp"

namespace vok::devserver {
namespace {

using namespace std::chrono_literals;

constexpr auto kIoTimeout = 30s;  // writing one answer
constexpr auto kDefaultAnswerTimeout = 60s;
constexpr int kMaxAnswerTimeout = 3600;

// The text after "Bearer " in the Authorization header, or "".
std::string_view bearer(const http::request_header<>& req) {
    const std::string_view value = req[http::field::authorization];
    constexpr std::string_view kPrefix = "Bearer ";
    return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string_view{};
}

// The value of query parameter `name`, if present.
std::optional<std::string> query_param(boost::urls::url_view url, std::string_view name) {
    const auto params = url.params();
    const auto it = params.find(name);
    if (it == params.end()) {
        return std::nullopt;
    }
    return std::string((*it).value);
}

// A whole non-negative decimal number within [min, max], or none.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

bool is_json_object(const std::string& text) {
    try {
        return platform::parse_json(text).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

const char* content_type(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return nullptr;
    }
    const std::string_view ext = name.substr(dot + 1);
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"woff2", "font/woff2"},
    };
    for (const auto& [known, type] : kTypes) {
        if (ext == known) {
            return type;
        }
    }
    return nullptr;
}

}  // namespace

HttpSession::HttpSession(Stream stream, Server& server) : stream_(std::move(stream)), server_(server) {}

void HttpSession::start() {
    if (!stream_.is_tls()) {
        read();
        return;
    }
    stream_.expires_after(kBodyTimeout);
    stream_.tls().async_handshake(asio::ssl::stream_base::server,
                                  [self = shared_from_this()](beast::error_code ec) {
                                      if (ec) {
                                          // A client that does not trust our certificate ends up here.
                                          logger().info("TLS handshake failed: " + ec.message());
                                          return;
                                      }
                                      self->read();
                                  });
}

namespace {

bool is_api(std::string_view path) {
    return path == "/api" || path.starts_with("/api/");
}

// The path of a request target, or "" when it is not one.
std::string target_path(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    return parsed ? std::string(parsed->path()) : std::string();
}

}  // namespace

void HttpSession::read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // Beast judges a Content-Length against the limit as soon as the head is in, before we know the route;
    // on_header applies the route's bound.
    parser_->body_limit(boost::none);
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) {
                                    beast::error_code ignored;
                                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                    return;
                                }
                                self->on_header();
                            });
}

void HttpSession::on_header() {
    const auto& head = parser_->get();
    version_ = head.version();
    keep_alive_ = head.keep_alive();
    const auto refuse = [&](http::status status, const std::string& description) {
        // The body, if any, stays unread: the connection ends after the answer.
        keep_alive_ = false;
        send(error(status, description));
    };

    // A page on another site may reach us through a name it controls (DNS rebinding); such requests name that
    // site as their Host, never ours.
    const std::string_view host = head[http::field::host];
    if (!server_.serves_host(host)) {
        logger().warning("refused a request for another host (" + std::string(host.substr(0, 100)) + ")");
        refuse(http::status::misdirected_request, "this server answers only for " + server_.base_url());
        return;
    }
    const std::string path = target_path(head.target());
    std::size_t body_limit = kMaxOtherBody;
    if (is_api(path)) {
        if (!same_secret(bearer(head), server_.keys().console_key)) {
            logger().warning("refused an API request without the console key: " +
                             std::string(head.method_string()) + " " + path.substr(0, 100));
            refuse(http::status::unauthorized, "the console key is missing or wrong");
            return;
        }
        body_limit = kMaxBody;
    } else if (path == "/register" && !verify_token(bearer(head), server_.keys().signing_key)) {
        logger().warning("refused a registration: its organisation token is not one we issued");
        refuse(http::status::forbidden, "the organisation token is not valid here");
        return;
    }
    if (parser_->content_length().value_or(0) > body_limit) {
        refuse(http::status::payload_too_large, "the request body is too large");
        return;
    }
    parser_->body_limit(body_limit);  // a chunked body is counted as it comes
    stream_.expires_after(kBodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit) {
                self->keep_alive_ = false;
                self->send(self->error(http::status::payload_too_large, "the request body is too large"));
                return;
            }
            if (ec) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->handle(self->parser_->release());
        });
}

void HttpSession::handle(Request req) {
    const auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) {
        send(error(http::status::bad_request, "the request target is not a valid path"));
        return;
    }
    const boost::urls::url_view url = *parsed;
    const std::string path = url.path();

    if (websocket::is_upgrade(req)) {
        upgrade(std::move(req), url);
    } else if (path == "/register") {
        register_device(req);
    } else if (is_api(path)) {
        api(req, url);  // the key was checked with the head
    } else {
        serve_file(req, url);
    }
}

void HttpSession::upgrade(Request req, boost::urls::url_view url) {
    const auto segments = url.segments();
    const std::vector<std::string> parts(segments.begin(), segments.end());
    if (parts.size() == 1 && parts[0] == "agent") {
        const auto claims = verify_token(bearer(req), server_.keys().signing_key);
        const platform::Json* sub = nullptr;
        if (claims && claims->value("kind", platform::Json()) == "device" && claims->contains("sub") &&
            (*claims)["sub"].is_object()) {
            sub = &(*claims)["sub"];
        }
        if (sub == nullptr || !sub->contains("device_id") || !(*sub)["device_id"].is_string() ||
            !sub->contains("host_name") || !(*sub)["host_name"].is_string()) {
            logger().warning("refused a control connection: its device token is not one we issued");
            send(error(http::status::forbidden, "the device token is not valid here"));
            return;
        }
        stream_.expires_never();
        std::make_shared<ControlSession>(std::move(stream_), server_.devices(),
                                         (*sub)["device_id"].get<std::string>(),
                                         (*sub)["host_name"].get<std::string>())
            ->start(std::move(req));
        return;
    }
    if (parts.size() == 2 && parts[0] == "relay") {
        const auto peer = query_param(url, "peer");
        if (peer && *peer != "browser") {
            send(error(http::status::bad_request, "peer must be browser or absent"));
            return;
        }
        const Side side = peer ? Side::kBrowser : Side::kAgent;
        if (side == Side::kBrowser &&
            !same_secret(query_param(url, "key").value_or(""), server_.keys().console_key)) {
            logger().warning("refused a browser relay peer without the console key");
            send(error(http::status::unauthorized, "the console key is missing or wrong"));
            return;
        }
        switch (server_.relay().can_join(parts[1], side)) {
            case Relay::Join::kUnknownRoom:
                send(error(http::status::not_found, "no such relay room"));
                return;
            case Relay::Join::kSideTaken:
                send(error(http::status::conflict, "this side of the room is taken"));
                return;
            case Relay::Join::kOk:
                break;
        }
        stream_.expires_never();
        std::make_shared<RelayPeer>(std::move(stream_), server_.relay(), parts[1], side)
            ->start(std::move(req));
        return;
    }
    send(error(http::status::not_found, "no WebSocket here"));
}

void HttpSession::register_device(const Request& req) {
    if (req.method() != http::verb::post) {
        send(error(http::status::method_not_allowed, "use POST"));
        return;
    }
    const auto claims = verify_token(bearer(req), server_.keys().signing_key);
    if (!claims || claims->value("kind", platform::Json()) != "organization") {
        logger().warning("refused a registration: its organisation token is not one we issued");
        send(error(http::status::forbidden, "the organisation token is not valid here"));
        return;
    }
    platform::Json body;
    try {
        body = platform::parse_json(req.body());
    } catch (const std::exception&) {
    }
    const platform::Json* member =
        body.is_object() && body.contains("host_name") ? &body["host_name"] : nullptr;
    const std::string host_name = member != nullptr && member->is_string() ? member->get<std::string>() : "";
    // The name goes into our log lines and the console: no control characters, a sane length.
    const bool printable = std::none_of(host_name.begin(), host_name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (host_name.empty() || host_name.size() > 255 || !printable) {
        send(error(http::status::bad_request,
                   "the body must be an object with a host_name of 1 to 255 printable bytes"));
        return;
    }
    const std::string device_id = random_hex(4);
    logger().info("registered device " + device_id + " (" + host_name + ")");
    send(json(http::status::ok,
              platform::Json{{"device_token", server_.make_device_token(device_id, host_name)}}));
}

void HttpSession::api(const Request& req, boost::urls::url_view url) {
    const auto segments = url.segments();
    const std::vector<std::string> parts(segments.begin(), segments.end());
    const auto method = req.method();
    if (parts.size() == 2 && parts[1] == "devices") {
        if (method != http::verb::get) {
            send(error(http::status::method_not_allowed, "use GET"));
            return;
        }
        send(json(http::status::ok, server_.devices().list()));
        return;
    }
    if (parts.size() == 2 && parts[1] == "log") {
        if (method != http::verb::get) {
            send(error(http::status::method_not_allowed, "use GET"));
            return;
        }
        const auto after = parse_number(query_param(url, "after").value_or("0"), 0, UINT64_MAX);
        if (!after) {
            send(error(http::status::bad_request, "after must be a whole number"));
            return;
        }
        send(json(http::status::ok, server_.message_log().entries_after(*after)));
        return;
    }
    if (parts.size() == 4 && parts[1] == "devices" && parts[3] == "terminal" &&
        method == http::verb::delete_) {
        close_terminal(url, parts[2]);
        return;
    }
    if (parts.size() == 4 && parts[1] == "devices" && (parts[3] == "request" || parts[3] == "terminal")) {
        if (method != http::verb::post) {
            send(error(http::status::method_not_allowed, "use POST"));
            return;
        }
        if (parts[3] == "request") {
            device_request(req, url, parts[2]);
        } else {
            open_terminal(url, parts[2]);
        }
        return;
    }
    send(error(http::status::not_found, "no such API"));
}

namespace {

// The time limit from ?timeout=S, or the default; none when the parameter is not a valid number of seconds.
std::optional<std::chrono::milliseconds> answer_timeout(boost::urls::url_view url) {
    const auto text = query_param(url, "timeout");
    if (!text) {
        return kDefaultAnswerTimeout;
    }
    const auto seconds = parse_number(*text, 1, kMaxAnswerTimeout);
    if (!seconds) {
        return std::nullopt;
    }
    return std::chrono::seconds(*seconds);
}

}  // namespace

void HttpSession::device_request(const Request& req, boost::urls::url_view url,
                                 const std::string& device_id) {
    platform::Json body;
    try {
        body = platform::parse_json(req.body());
    } catch (const std::exception&) {
    }
    if (!body.is_object()) {
        send(error(http::status::bad_request, "the body must be a JSON object"));
        return;
    }
    const auto timeout = answer_timeout(url);
    if (!timeout) {
        send(error(http::status::bad_request, "timeout must be whole seconds from 1 to 3600"));
        return;
    }
    forward_answer(server_.devices().submit(server_.io(), device_id, req.body(), *timeout, answer_handler()));
}

std::function<void(Outcome)> HttpSession::answer_handler() {
    return [self = shared_from_this()](Outcome outcome) {
        switch (outcome.kind) {
            case Outcome::kAnswer: {
                if (!is_json_object(outcome.text)) {
                    self->send(
                        self->error(http::status::bad_gateway, "the device's answer is not a JSON object"));
                    return;
                }
                Response res{http::status::ok, self->version_};
                res.set(http::field::content_type, "application/json");
                res.set(http::field::cache_control, "no-store");
                res.keep_alive(self->keep_alive_);
                res.body() = std::move(outcome.text);
                self->send(std::move(res));
                return;
            }
            case Outcome::kTimeout:
                self->send(self->error(http::status::gateway_timeout, outcome.text));
                return;
            case Outcome::kGone:
                self->send(self->error(http::status::conflict, outcome.text));
                return;
        }
    };
}

void HttpSession::forward_answer(DeviceRegistry::Submit queued) {
    switch (queued) {
        case DeviceRegistry::Submit::kUnknown:
            send(error(http::status::not_found, "no such device"));
            return;
        case DeviceRegistry::Submit::kNotConnected:
            send(error(http::status::conflict, "the device is not connected"));
            return;
        case DeviceRegistry::Submit::kQueued:
            stream_.expires_never();  // the answer may take as long as the time limit says
            return;
    }
}

void HttpSession::open_terminal(boost::urls::url_view url, const std::string& device_id) {
    const auto timeout = answer_timeout(url);
    if (!timeout) {
        send(error(http::status::bad_request, "timeout must be whole seconds from 1 to 3600"));
        return;
    }
    Relay& relay = server_.relay();
    DeviceRegistry& devices = server_.devices();
    const std::string room_id = relay.open_room();
    const platform::Json request{{"type", "agent"},
                                 {"service", "terminal"},
                                 {"action", "connect"},
                                 {"websocket_ip", server_.ws_url("/relay")},
                                 {"room_id", room_id}};
    const auto queued = devices.submit(
        server_.io(), device_id, platform::to_json_text(request), *timeout,
        [self = shared_from_this(), room_id, device_id](Outcome outcome) {
            Relay& relay = self->server_.relay();
            DeviceRegistry& devices = self->server_.devices();
            platform::Json answer;
            if (outcome.kind == Outcome::kAnswer) {
                try {
                    answer = platform::parse_json(outcome.text);
                } catch (const std::exception&) {
                }
            }
            if (outcome.kind == Outcome::kTimeout) {
                // The device may still start the session after this console gave up: end it
                // then.
                relay.close_room(room_id);
                devices.end_terminal(self->server_.io(), room_id);
            } else if (!answer.is_object() || answer.value("ok", platform::Json()) != true) {
                if (devices.release_terminal(device_id, room_id)) {
                    relay.close_room(room_id);
                }
            } else {
                relay.expect_console(room_id);
            }
            if (outcome.kind == Outcome::kTimeout) {
                self->send(self->error(http::status::gateway_timeout, outcome.text));
                return;
            }
            if (outcome.kind == Outcome::kGone) {
                self->send(self->error(http::status::conflict, outcome.text));
                return;
            }
            if (!answer.is_object()) {
                self->send(
                    self->error(http::status::bad_gateway, "the device's answer is not a JSON object"));
                return;
            }
            self->send(self->json(http::status::ok,
                                  platform::Json{{"room_id", room_id},
                                                 {"relay_path", "/relay/" + room_id + "?peer=browser"},
                                                 {"answer", std::move(answer)}}));
        });
    if (queued == DeviceRegistry::Submit::kQueued) {
        // The device has one terminal: the console that had it is told so and can no longer close it.
        const std::string previous = devices.give_terminal(device_id, room_id);
        if (!previous.empty()) {
            relay.take_over(previous);
        }
    } else {
        relay.close_room(room_id);
    }
    forward_answer(queued);
}

void HttpSession::close_terminal(boost::urls::url_view url, const std::string& device_id) {
    const std::string room_id = query_param(url, "room").value_or("");
    if (!server_.devices().release_terminal(device_id, room_id)) {
        send(error(http::status::conflict, Relay::kTakenOverReason));
        return;
    }
    server_.relay().close_room(room_id);
    forward_answer(server_.devices().submit(server_.io(), device_id, terminal_disconnect_request(),
                                            kDefaultAnswerTimeout, answer_handler()));
}

void HttpSession::serve_file(const Request& req, boost::urls::url_view url) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        send(error(http::status::method_not_allowed, "use GET"));
        return;
    }
    std::string relative;
    for (const std::string segment : url.segments()) {
        // No way up or into hidden files, and no name that smuggles a separator or a NUL in.
        if (segment.empty() || segment.starts_with('.') || segment.find('/') != std::string::npos ||
            segment.find('\0') != std::string::npos) {
            relative.clear();
            break;
        }
        relative += "/" + segment;
    }
    if (url.path() == "/") {
        relative = "/index.html";
    }
    const char* type = content_type(relative);
    const std::string path = server_.config().web_dir + relative;
    struct stat st {};
    http::file_body::value_type file;
    beast::error_code ec;
    if (type != nullptr && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file.open(path.c_str(), beast::file_mode::scan, ec);
    } else {
        ec = beast::errc::make_error_code(beast::errc::no_such_file_or_directory);
    }
    if (ec) {
        send(error(http::status::not_found, "not found"));
        return;
    }
    http::response<http::file_body> res{http::status::ok, version_};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive_);
    if (req.method() == http::verb::head) {
        res.content_length(file.size());
        http::response<http::empty_body> head{http::status::ok, version_};
        head.base() = res.base();
        send(std::move(head));
        return;
    }
    res.body() = std::move(file);
    send(std::move(res));
}

HttpSession::Response HttpSession::json(http::status status, const platform::Json& body) const {
    Response res{status, version_};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive_);
    res.body() = platform::to_json_text(body);
    return res;
}

HttpSession::Response HttpSession::error(http::status status, const std::string& description) const {
    return json(status, platform::Json{{"error", description}});
}

template <class Body>
void HttpSession::send(http::response<Body> response) {
    auto res = std::make_shared<http::response<Body>>(std::move(response));
    if constexpr (!std::is_same_v<Body, http::empty_body>) {
        res->prepare_payload();
    }
    stream_.expires_after(kIoTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        if (res->need_eof()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

}  // namespace vok::devserver
