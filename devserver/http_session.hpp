// One accepted TCP connection: HTTP requests one after the other (keep-alive), until one of them upgrades to
// a WebSocket, which then becomes a control session or a relay peer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

#include "common.hpp"
#include "devices.hpp"
#include "platform/json.hpp"

namespace vok::devserver {

class Server;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    // Request bodies are JSON requests for a device; a larger body is refused with 413.
    static constexpr std::size_t kMaxBody = 8u << 20;

    HttpSession(tcp::socket socket, Server& server);
    void start() { read(); }

  private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void read();
    void handle(Request req);
    void upgrade(Request req, boost::urls::url_view url);
    void register_device(const Request& req);
    void api(const Request& req, boost::urls::url_view url);
    void device_request(const Request& req, boost::urls::url_view url, const std::string& device_id);
    // A request handed to a device: answers at once when it could not be queued, else waits for its answer.
    void answer_when_queued(DeviceRegistry::Submit queued);
    void open_terminal(boost::urls::url_view url, const std::string& device_id);
    void serve_file(const Request& req, boost::urls::url_view url);

    Response json(http::status status, const Json& body) const;
    Response error(http::status status, const std::string& description) const;
    template <class Body>
    void send(http::response<Body> response);

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Server& server_;
    // Of the request being answered.
    unsigned version_ = 11;
    bool keep_alive_ = false;
};

}  // namespace vok::devserver
