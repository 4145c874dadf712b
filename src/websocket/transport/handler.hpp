#pragma once
// What the WebSocket layer serves each connection with: a handler built per accepted
// connection that receives its messages and its close. The RPC protocol object is one such
// handler; the echo server has its own.

#include <corvane/protocol.hpp>
#include <corvane/task.hpp>
#include <corvane/transport.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace corvane::detail {

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    /// Gives the handler its connection, before the opening handshake.
    virtual void attach(std::shared_ptr<Transport> transport) = 0;
    /// One complete message; the layer runs the returned task on the loop and reads on.
    virtual Task<void> on_message(Payload payload, bool isBinary) = 0;
    /// Starts handling one complete message on the loop and returns at once. By default the
    /// task of `on_message` runs untracked, with a failure that escapes it logged. A handler
    /// that can answer at once overrides it and needs no task (the echo server does); an
    /// exception it throws is logged like one from a task.
    virtual void start_message(const boost::asio::any_io_executor& loop, Payload payload, bool isBinary);
    /// Once, after the connection has closed and the layer has done its own part of the close
    /// (marked it closed, stopped its timers, dropped what was still queued).
    virtual void on_close(bool wasClean, int code, const std::string& reason) = 0;
};

using HandlerFactory = std::function<std::shared_ptr<MessageHandler>()>;

/// Serves each connection with a protocol object built by `build`.
HandlerFactory rpc_handlers(std::function<std::shared_ptr<WebSocketRPCServerProtocol>()> build);

}  // namespace corvane::detail
