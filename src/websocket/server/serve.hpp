#pragma once
// The serving part of a server run, shared by `run`, `run_ssl` and the echo server: the start
// line, the listening sockets, serving until SIGINT/SIGTERM or a stop of the loop, and the
// shutdown.

#include "websocket/transport/connection_config.hpp"

#include <corvane/server_factory.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace corvane::detail {

/// "SCHEME://IP:PORT", the host as given (an IPv6 host without brackets).
std::string server_url(const std::string& scheme, const std::string& ip, int port);

/// A TLS server context from a PEM certificate chain and private key; TLS 1.0 and 1.1 refused.
std::shared_ptr<boost::asio::ssl::context> tls_server_context(const std::string& private_pem_file,
                                                              const std::string& fullchain_pem_file);

struct ServeTarget {
    std::string ip;
    int port = 0;
    /// The server's address, for the start line.
    std::string url;
    /// Null for plain WebSocket.
    std::shared_ptr<boost::asio::ssl::context> tls;
    /// Longest time the shutdown waits for the connections to close and the pool's calls to end.
    std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
};

/// Logs the start line, listens on the target's host and port (an error here is thrown at
/// once), serves every connection with the factory's options and `handlers` until
/// interrupted or until the loop is stopped, then shuts down and closes (destroys) the loop.
/// The shutdown sends every connection a Close frame with 1001 (going away) and waits, up to
/// the target's grace period, for the closing handshakes and for the functions running on the
/// thread pool; what is left at its end is dropped, and the pool's threads are not waited for
/// at exit. An error raised while serving is thrown after the shutdown.
void serve(std::unique_ptr<boost::asio::io_context> loop, const ServeTarget& target,
           const WebSocketServerFactory& factory, HandlerFactory handlers);

}  // namespace corvane::detail
