#pragma once
/// \file
/// `WebSocketRPCServerProtocol`: the protocol object of one WebSocket connection. An
/// application derives its server class from it; the server builds one object per connection.
///
/// The settings below are plain members: set them in your class's constructor to change them
/// for the whole class, or on one connection object to change them for that connection.

#include <corvane/rpc_function.hpp>
#include <corvane/server_factory.hpp>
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

/// The options of `run` and `run_ssl` after the address (and key files), by name; the
/// defaults are those of the positional forms.
struct RunOptions {
    /// Builds the server factory; none means the plain `WebSocketServerFactory`.
    ServerFactoryClass ServerFactory{};
    /// Limit of one message's and one frame's payload in bytes; 0 or none: no limit.
    std::optional<std::size_t> max_message_size = 16777216;
    /// Origins that may connect; empty: every origin, and the "null" origin too.
    std::vector<std::string> allowed_origins{};
    /// Seconds between pings; 0 or none: no pings (and `keepalive_timeout` is ignored).
    std::optional<double> keepalive_interval = 20;
    /// Seconds to wait for the answer to a ping before dropping the connection.
    std::optional<double> keepalive_timeout = 10;
    /// Longest time in seconds a shutdown waits for the connections to finish their closing
    /// handshake (1001, going away) and for functions still running on the thread pool; past
    /// it the connections are dropped and the process exits without waiting for those
    /// functions.
    double shutdown_grace = 5;
};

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
    /// Most memory the values of one incoming message may decode to, in bytes (each value's
    /// slot, containers' and strings' blocks, text and bytes); a message over it is refused as
    /// undecodable while it is read. The default takes a 16 MiB text or byte string.
    std::size_t _max_decoded_size = 32 * 1024 * 1024;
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
    /// Handles one complete message; the returned task runs on the loop. (The WebSocket layer
    /// hands messages over through `detail::start_message`, the same steps without a task.)
    Task<void> onMessage(Payload payload, bool isBinary);
    /// Called once when the connection has closed: runs `on_websocket_close`, cancels the
    /// connection's running calls and streams, and stops its session (on the thread pool).
    virtual void onClose(bool wasClean, int code, const std::string& reason);
    /// Packs `message` as MessagePack and sends it as one binary frame (whatever `isBinary`
    /// says). From a thread other than the loop's, the send is posted to the loop.
    void sendSerializedMessage(const Value& message, bool isBinary = true);
    /// False once the connection is closing or closed (or before it is attached).
    bool isOpen() const;
    /// The peer as "tcp:HOST:PORT" (empty before the object is attached).
    std::string peer() const;

    // ---- calling the browser --------------------------------------------------------------
    // Any thread may call these; sends made off the loop thread are carried to it in order.

    /// Calls the browser function `funcName` with `args`; no answer is expected.
    void callJSFunction(const std::string& funcName, Value args);
    /// Calls the browser function `funcName` with `args` and a blob: sets "isBinary" to true
    /// in the caller's `args` map (the caller sees it), sends the call, then the blob's bytes
    /// unchanged as the very next binary frame. Throws TypeError when `args` is not a map.
    void callJSFunctionBinary(const std::string& funcName, Value& args, const Payload& blob);
    /// Calls the browser function `funcName` with a session id and `args`, then registers
    /// `callback` for the browser's answer, which names the same function.
    void callCorvanethonFunction(const std::string& funcName, Value session_id, Value args, RpcFunctionPtr callback);
    /// Registers (or replaces) the callback for answers to the browser function `funcName`.
    /// The answer's shape follows the callback's own parameters (after "self" for a bound
    /// method): two or more take the answer map's entries by name; one takes them by name when
    /// the map's first key is that parameter's name, otherwise the whole map; none, nothing.
    /// An answer that is not a map arrives as the map {"input": value}.
    void registerPythonCallbackFunctionForRPC(const std::string& funcName, RpcFunctionPtr func);
    /// Runs the callback registered under `funcName` with the answer's keyword arguments, on
    /// the loop when it is asynchronous, on the thread pool otherwise; completes with its result.
    Task<Value> callPythonCallbackFunction(std::string funcName, Value kwargs);

    // ---- serving --------------------------------------------------------------------------

    /// Serves WebSocket connections on `ip`:`port` until SIGINT or SIGTERM, each connection
    /// with a new object of this object's marked class (this object itself serves none).
    /// Errors before serving starts (such as an address in use) are thrown at once; an error
    /// while serving is thrown after the shutdown.
    void run(const std::string& ip, int port, ServerFactoryClass ServerFactory = nullptr,
             std::optional<std::size_t> max_message_size = 16777216, std::vector<std::string> allowed_origins = {},
             std::optional<double> keepalive_interval = 20, std::optional<double> keepalive_timeout = 10);
    void run(const std::string& ip, int port, const RunOptions& options);

    /// `run` over TLS, with the certificate chain and private key read from PEM files. TLS 1.0
    /// and 1.1 are refused; connections are not compressed.
    void run_ssl(const std::string& ip, int port, const std::string& private_pem_file,
                 const std::string& fullchain_pem_file, ServerFactoryClass ServerFactory = nullptr,
                 std::optional<std::size_t> max_message_size = 16777216, std::vector<std::string> allowed_origins = {},
                 std::optional<double> keepalive_interval = 20, std::optional<double> keepalive_timeout = 10);
    void run_ssl(const std::string& ip, int port, const std::string& private_pem_file,
                 const std::string& fullchain_pem_file, const RunOptions& options);

    // ---- session --------------------------------------------------------------------------

    /// The connection's session, or null when the class keeps none.
    std::shared_ptr<SessionServices> session_context() const;
    void set_session_context(std::shared_ptr<SessionServices> session);

protected:
    /// Wall-clock seconds since the epoch, for the rate limit.
    virtual double _now() const;
    /// The WebSocket layer's own close handling, run first by `onClose`. Whatever it throws
    /// reaches `onClose`'s caller after the tasks have been cancelled and the session stopped.
    virtual void on_websocket_close(bool wasClean, int code, const std::string& reason);

private:
    friend struct detail::ProtocolAccess;
    std::unique_ptr<detail::ConnectionState> state_;
};

}  // namespace corvane
