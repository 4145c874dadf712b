#pragma once
// How the WebSocket layer serves connections: the settings every connection of one server
// gets, the set of connections a server is serving, and the entry points that take over an
// accepted socket. Nothing here names Beast; the sessions behind it live in ws_session.hpp.

#include "websocket/transport/handler.hpp"

#include <corvane/compression.hpp>
#include <corvane/server_factory.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvane::detail {

/// Longest time a client may take for the TLS handshake and the HTTP upgrade request.
inline constexpr std::chrono::seconds handshake_timeout{30};
/// Largest HTTP upgrade request header.
inline constexpr std::uint32_t upgrade_header_limit = 16 * 1024;

/// A message up to this size is copied into the writer's batch; a larger one is written from
/// its own buffer, after the batch in front of it.
inline constexpr std::size_t batch_copy_limit = 16 * 1024;
/// The writer flushes its batch once it holds this many bytes.
inline constexpr std::size_t batch_flush_bytes = 256 * 1024;

/// How many times the writer lets the loop's ready work go first while that work keeps adding
/// messages; this bounds how long a reply can wait for the ones behind it.
inline constexpr int max_gather_rounds = 64;

struct ConnectionConfig {
    std::vector<std::string> allowed_origins{"*"};
    bool allow_null_origin = false;
    /// Largest incoming message; 0 means no limit.
    std::uint64_t max_message_size = 0;
    /// Chooses the compression offer to accept; empty means none.
    CompressionAcceptor compression_accept;
    /// Seconds between pings (0: none) and seconds to wait for each pong.
    double ping_interval = 0;
    double ping_timeout = 0;
    /// Frame size of outgoing messages; 0 sends each message as one frame.
    std::size_t fragment_size = 0;
    /// Bytes waiting to be sent above which a connection reads no new message, and above
    /// which, held for `overload_time()`, it is closed.
    std::size_t outgoing_high_water = default_outgoing_high_water;
    std::size_t outgoing_limit = default_outgoing_limit;
    HandlerFactory make_handler;

    static constexpr std::size_t default_outgoing_high_water = 4 * 1024 * 1024;
    static constexpr std::size_t default_outgoing_limit = 64 * 1024 * 1024;
    /// How long a connection may keep more than `outgoing_limit` waiting: the pong timeout,
    /// or 10 s without one.
    double overload_time() const { return ping_timeout > 0 ? ping_timeout : 10; }
};

/// The settings a factory's options give, serving connections with `handlers`.
ConnectionConfig connection_config(const ProtocolOptions& options, HandlerFactory handlers);

/// True when a client with this Origin header may connect (`has_origin` false: no header).
bool origin_allowed(const ConnectionConfig& config, bool has_origin, const std::string& origin);

/// Something the server can drop at shutdown.
class Closable {
public:
    virtual ~Closable() = default;
    /// Closes the connection's socket at once; its close handling follows on the loop.
    virtual void abort() = 0;
    /// Starts the closing handshake with 1001 (going away); a connection not open yet is
    /// aborted.
    virtual void go_away() = 0;
};

/// The connections one server is serving. Loop thread only.
class ConnectionSet {
public:
    void add(Closable* c) { live_.insert(c); }
    void remove(Closable* c) { live_.erase(c); }
    std::size_t size() const { return live_.size(); }
    void abort_all() {
        auto copy = live_;
        for (auto* c : copy) c->abort();
    }
    void go_away_all() {
        auto copy = live_;
        for (auto* c : copy) c->go_away();
    }

private:
    std::unordered_set<Closable*> live_;
};

/// Serves one accepted TCP connection as a WebSocket connection, plain or over TLS.
void start_plain_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionConfig> config,
                            std::shared_ptr<ConnectionSet> live);
void start_tls_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
                          std::shared_ptr<const ConnectionConfig> config, std::shared_ptr<ConnectionSet> live);

}  // namespace corvane::detail
