// Plain WebSocket connections (ws://).
#include "websocket/transport/ws_session.hpp"

namespace corvane::detail {

const log::Logger& transport_logger() {
    static const log::Logger logger = log::get("corvane.websocket.transport");
    return logger;
}

std::string peer_text(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "tcp:unknown";
    return "tcp:" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void start_plain_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionConfig> config,
                            std::shared_ptr<ConnectionSet> live) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    std::string peer = peer_text(socket);
    auto executor = socket.get_executor();
    auto session = std::make_shared<WsSession<PlainLayers>>(std::move(config), std::move(live), std::move(peer),
                                                                  std::move(socket));
    spawn_logged(executor, transport_logger(), "WebSocket connection",
                 WsSession<PlainLayers>::serve(std::move(session)));
}

}  // namespace corvane::detail
