// WebSocket connections over TLS (wss://).
#include "websocket/transport/ws_session.hpp"

namespace corvane::detail {
namespace {

using TlsStream = TlsLayers;

// The session keeps its TLS context alive for as long as it runs.
class TlsSession : public WsSession<TlsStream> {
public:
    // The base is built before `tls_`, so `*tls` still refers to the context when the stream is
    // made from it; only afterwards does the pointer move into the member.
    TlsSession(std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<const ConnectionConfig> config,
               std::shared_ptr<ConnectionSet> live, std::string peer, boost::asio::ip::tcp::socket socket)
        : WsSession(std::move(config), std::move(live), std::move(peer), std::move(socket), *tls), tls_(std::move(tls)) {}

private:
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace

void start_tls_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
                          std::shared_ptr<const ConnectionConfig> config, std::shared_ptr<ConnectionSet> live) {
    boost::system::error_code ignored;
    // A failure to set the option is ignored: the connection then merely runs with small writes
    // possibly delayed.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    std::string peer = peer_text(socket);
    auto executor = socket.get_executor();
    auto session = std::make_shared<TlsSession>(std::move(tls), std::move(config), std::move(live), std::move(peer),
                                                std::move(socket));
    // `serve` takes a pointer to the base class, which shares ownership with `session`; the
    // coroutine's parameter thus keeps the whole `TlsSession`, context included, until it ends.
    spawn_logged(executor, transport_logger(), "WebSocket connection", WsSession<TlsStream>::serve(std::move(session)));
}

}  // namespace corvane::detail
