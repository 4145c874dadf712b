#pragma once
/// \file
/// What a connection object needs of its WebSocket connection. The server's WebSocket layer
/// implements it; tests use an in-memory one.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string>

namespace corvane {

class Transport {
public:
    virtual ~Transport() = default;
    /// Queues one message for sending, as a binary frame when `isBinary`. Never blocks.
    /// Throws Disconnected when the connection has closed. Call on the loop thread only.
    virtual void sendMessage(std::string payload, bool isBinary) = 0;
    /// False once the connection is closing or closed.
    virtual bool isOpen() const = 0;
    /// The peer as "tcp:HOST:PORT".
    virtual std::string peer() const = 0;
    /// Bytes queued for sending and not yet written.
    virtual std::size_t queued_bytes() const = 0;
    /// The event loop's executor this connection runs on.
    virtual boost::asio::any_io_executor get_executor() const = 0;
};

}  // namespace corvane
