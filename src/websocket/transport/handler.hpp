#pragma once
// What the WebSocket layer serves each connection with: a handler built per accepted
// connection that receives its messages and its close. The RPC protocol object is one such
// handler; the echo server has its own.

#include <corvane/protocol.hpp>
#include <corvane/task.hpp>
#include <corvane/transport.hpp>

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
    /// Offered each message first: a handler that can serve it at once, without a task, does so
    /// and returns true (the layer then skips `on_message`; an exception is logged like one from
    /// a task). Spares the task's start and its turn through the loop.
    virtual bool on_message_now(Payload& payload, bool isBinary) {
        (void)payload;
        (void)isBinary;
        return false;
    }
    /// Once, after the connection has closed and the layer has done its own part of the close
    /// (marked it closed, stopped its timers, dropped what was still queued).
    virtual void on_close(bool wasClean, int code, const std::string& reason) = 0;
};

using HandlerFactory = std::function<std::shared_ptr<MessageHandler>()>;

/// Serves each connection with a protocol object built by `build`.
HandlerFactory rpc_handlers(std::function<std::shared_ptr<WebSocketRPCServerProtocol>()> build);

}  // namespace corvane::detail
