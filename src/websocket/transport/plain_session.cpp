// Plain WebSocket connections (ws://).
#include "websocket/transport/ws_session.hpp"

namespace corvane::detail {

// The logger is created on the first call and shared by every later one; initialising a function's
// static is thread-safe.
const log::Logger& transport_logger() {
    static const log::Logger logger = log::get("corvane.websocket.transport");
    return logger;
}

void log_message_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        // A task cancelled with its connection ends normally.
        if (ex.code() != boost::asio::error::operation_aborted) transport_logger()->error("onMessage failed: {}", ex.what());
    } catch (const std::exception& ex) {
        transport_logger()->error("onMessage failed: {}", ex.what());
    } catch (...) {
        transport_logger()->error("onMessage failed");
    }
}

// Passing an error code keeps a socket whose client has already gone from throwing here; it reads
// as "tcp:unknown" instead.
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
    // The peer text and the executor are taken while `socket` is still ours, since the session's
    // constructor moves it away.
    std::string peer = peer_text(socket);
    auto executor = socket.get_executor();
    auto session = std::make_shared<WsSession<PlainLayers>>(std::move(config), std::move(live), std::move(peer),
                                                                  std::move(socket));
    spawn_logged(executor, transport_logger(), "WebSocket connection",
                 WsSession<PlainLayers>::serve(std::move(session)));
}

}  // namespace corvane::detail
