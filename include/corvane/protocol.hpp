#pragma once
/// \file
/// `WebSocketRPCServerProtocol`: the protocol object of one WebSocket connection. An
/// application derives its server class from it; the server builds one object per connection.
///
/// The settings below are plain members: set them in your class's constructor to change them
/// for the whole class, or on one connection object to change them for that connection.

#include <corvane/rpc_function.hpp>
#include <corvane/session_services.hpp>
#include <corvane/task.hpp>
#include <corvane/timeout.hpp>
#include <corvane/transport.hpp>
#include <corvane/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

namespace detail {
struct ConnectionState;
struct ProtocolAccess;
}  // namespace detail

/// The bytes of one WebSocket message; an uploaded blob moves from here into the call's
/// arguments without a copy.
using Payload = std::vector<std::uint8_t>;

class WebSocketRPCServerProtocol : public std::enable_shared_from_this<WebSocketRPCServerProtocol> {
public:
    WebSocketRPCServerProtocol();
    virtual ~WebSocketRPCServerProtocol();
    WebSocketRPCServerProtocol(const WebSocketRPCServerProtocol&) = delete;
    WebSocketRPCServerProtocol& operator=(const WebSocketRPCServerProtocol&) = delete;

    // ---- settings -------------------------------------------------------------------------

    /// Send the failing function's traceback text to the browser in error envelopes.
    bool send_tracebacks_to_client = false;
    /// Called after each call that ran, with its name, elapsed seconds and success. Runs on a
    /// worker thread for plain calls, so it must tolerate concurrent calls.
    std::function<void(const std::string& funcName, double elapsed, bool ok)> rpc_metrics_hook;
    /// Most uploads that may wait for their blob on one connection.
    std::size_t _max_pending_binary = 64;
    /// Most stream cancellations remembered on one connection.
    std::size_t _max_cancelled_streams = 1024;
    /// Deadline for functions registered without one; none means no deadline.
    std::optional<Timeout> rpc_default_timeout;
    /// Pause after each streamed row, in milliseconds.
    double stream_delay_ms = 0;
    /// Rate limit: at most `_rate_limit_max_calls` calls of one name per `_rate_limit_window` seconds.
    Timeout _rate_limit_window = 60;  // seconds
    std::int64_t _rate_limit_max_calls = 100;

    // ---- registry -------------------------------------------------------------------------

    /// Registers `func` under `funcName`, replacing (in place) an entry of the same name.
    /// Without an explicit `timeout`, the function's timeout mark applies. A `cpu_bound`
    /// function that a worker process cannot find again falls back to the thread pool with a
    /// warning.
    void registerPythonFunctionForRPC(const std::string& funcName, RpcFunctionPtr func, bool cpu_bound = false,
                                      bool requires_auth = false, std::optional<Timeout> timeout = std::nullopt);
    /// Map of every registered name to its parameter names, in registration order.
    Value getPythonFunctionLibrary() const;
    /// Map of every registered name to its documentation text (none when absent).
    Value getPythonFunctionLibraryHelp() const;
    /// The answer to a call of a name that is not registered.
    static std::string defaultFunc();

    // ---- the connection -------------------------------------------------------------------

    /// Connects this object to its WebSocket connection; done by the server before any message.
    void attach(std::shared_ptr<Transport> transport);
    /// Handles one complete message; the WebSocket layer runs the returned task on the loop.
    Task<void> onMessage(Payload payload, bool isBinary);
    /// Called once when the connection has closed.
    virtual void onClose(bool wasClean, int code, const std::string& reason);
    /// Packs `message` as MessagePack and sends it as one binary frame (whatever `isBinary`
    /// says). From a thread other than the loop's, the send is posted to the loop.
    void sendSerializedMessage(const Value& message, bool isBinary = true);
    /// False once the connection is closing or closed (or before it is attached).
    bool isOpen() const;
    /// The peer as "tcp:HOST:PORT" (empty before the object is attached).
    std::string peer() const;

    // ---- session --------------------------------------------------------------------------

    /// The connection's session, or null when the class keeps none.
    std::shared_ptr<SessionServices> session_context() const;
    void set_session_context(std::shared_ptr<SessionServices> session);

protected:
    /// Wall-clock seconds since the epoch, for the rate limit.
    virtual double _now() const;

private:
    friend struct detail::ProtocolAccess;
    std::unique_ptr<detail::ConnectionState> state_;
};

}  // namespace corvane
