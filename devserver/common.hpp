// Names shared by the development server's modules.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "platform/logging.hpp"

namespace vok::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server's one logger; its lines go to standard error and never hold a token's or a key's text.
inline platform::Logger& logger() {
    return platform::Logger::get("vok-devserver");
}

// One data message of a WebSocket, kept with its kind so it is passed on as it came.
struct Frame {
    bool text = true;
    std::string data;
};

}  // namespace vok::devserver
