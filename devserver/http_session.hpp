// One accepted TCP connection: HTTP requests one after the other (keep-alive), until one of them upgrades to
// a WebSocket, which then becomes a control session or a relay peer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

#include "common.hpp"
#include "devices.hpp"
#include "platform/json.hpp"
#include "stream.hpp"

namespace vok::devserver {

class Server;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    // Bodies of the console's API are JSON requests for a device; a larger body is refused with 413. Every
    // other body (registration, or one nobody needs) is bounded by kMaxOtherBody.
    static constexpr std::size_t kMaxBody = 8u << 20;
    static constexpr std::size_t kMaxOtherBody = 64u << 10;
    // A connection that has not sent a whole request head within this time of its start or of its last
    // answer is closed: an idle kept-alive connection as much as one that trickles its head in.
    static constexpr std::chrono::seconds kHeaderTimeout{10};
    // A body, or the TLS handshake, must arrive within this time.
    static constexpr std::chrono::seconds kBodyTimeout{30};

    HttpSession(Stream stream, Server& server);
    void start();

  private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void read();
    // The head has arrived: refuses what needs no body to refuse (another host, a missing key or token),
    // then reads the body within its route's bound.
    void on_header();
    void handle(Request req);
    void upgrade(Request req, boost::urls::url_view url);
    void register_device(const Request& req);
    void api(const Request& req, boost::urls::url_view url);
    void device_request(const Request& req, boost::urls::url_view url, const std::string& device_id);
    // A request handed to a device: answers at once when it could not be queued, else waits for its answer.
    void forward_answer(DeviceRegistry::Submit queued);
    // Passes the device's answer on as the response body (a JSON object), or the reason there is none.
    std::function<void(Outcome)> answer_handler();
    // POST .../terminal: a relay room and "connect"; the device's terminal then belongs to this console.
    void open_terminal(boost::urls::url_view url, const std::string& device_id);
    // DELETE .../terminal?room=ID: "disconnect", only while that room's console holds the terminal.
    void close_terminal(boost::urls::url_view url, const std::string& device_id);
    void serve_file(const Request& req, boost::urls::url_view url);

    Response json(http::status status, const platform::Json& body) const;
    Response error(http::status status, const std::string& description) const;
    template <class Body>
    void send(http::response<Body> response);

    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Server& server_;
    // Of the request being answered.
    unsigned version_ = 11;
    bool keep_alive_ = false;
};

}  // namespace vok::devserver
