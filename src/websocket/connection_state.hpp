#pragma once
// The per-connection state of a protocol object, and the one door through which corvane's
// own code reaches it.

#include "websocket/call_outcome.hpp"
#include "websocket/callbacks.hpp"
#include "websocket/close_listeners.hpp"
#include "websocket/message_job.hpp"
#include "websocket/records.hpp"
#include "websocket/registry.hpp"
#include "websocket/runtime/idle_runners.hpp"
#include "websocket/runtime/loop_handle.hpp"
#include "websocket/runtime/spawn.hpp"

#include <corvane/log.hpp>
#include <corvane/protocol.hpp>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>

namespace corvane::detail {

/// The module logger of the protocol: every line of the RPC layer goes through it.
const log::Logger& rpc_logger();

using Conn = std::shared_ptr<WebSocketRPCServerProtocol>;

/// Times of one name's accepted calls, oldest first. A ring that grows and shrinks with the
/// calls in the window: a busy name's times sit in one block, read in order, instead of a
/// block allocated and freed every few dozen calls. The limit is checked before each push,
/// so the ring's own capacity is left unbounded (the limit may change at any time).
struct CallTimes : boost::circular_buffer_space_optimized<double> {
    CallTimes()
        : circular_buffer_space_optimized(capacity_type(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double))) {}
};

struct ConnectionState {
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    /// Drops runners still parked (the connection was never closed) while the loop exists.
    ~ConnectionState();

    std::shared_ptr<Transport> transport;
    std::shared_ptr<LoopHandle> loop;
    std::shared_ptr<SessionServices> session;

    Registry switcher;
    std::deque<PendingUpload> _pending_binary;
    TaskSet _active_tasks;
    TaskSet _streaming_tasks;
    /// Runners that await the rest of the connection's messages, parked between them. A
    /// runner is a task of `_active_tasks` while it runs a message, not while it is parked.
    IdleRunners<MessageJob> message_runners;
    TimedOutCalls _timed_out_calls;
    /// Callbacks for the browser's answers to server-to-browser calls.
    CallbackRegistry callbacks;
    /// Call and stream identifiers whose streams are to stop, by `cancel_key` (1, 1.0 and true
    /// are one key).
    std::set<std::string> _cancelled_streams;
    /// Times of accepted calls per name, oldest first (loop thread only).
    std::unordered_map<std::string, CallTimes> _rate_limit_calls;
    /// The last call name that passed the name checks without a warning (loop thread only).
    std::string last_passed_name;
    /// Size of `_rate_limit_calls` at which expired names are next pruned.
    std::size_t rate_limit_prune_at = 64;
    /// Told of the close by `onClose`, after the connection's tasks are cancelled.
    CloseListeners close_listeners;
    /// The server factory that built this connection, when it wants to be found from it (the
    /// topic relay). Set before the connection is attached.
    std::weak_ptr<WebSocketServerFactory> built_by;
};

struct ProtocolAccess {
    static ConnectionState& state(WebSocketRPCServerProtocol& p) { return *p.state_; }
    static const ConnectionState& state(const WebSocketRPCServerProtocol& p) { return *p.state_; }
    static double now(const WebSocketRPCServerProtocol& p) { return p._now(); }
    static Conn self(WebSocketRPCServerProtocol& p) { return p.shared_from_this(); }
    static void websocket_close(WebSocketRPCServerProtocol& p, bool wasClean, int code, const std::string& reason) {
        p.on_websocket_close(wasClean, code, reason);
    }
};

inline ConnectionState& state_of(WebSocketRPCServerProtocol& p) { return ProtocolAccess::state(p); }

/// Wall-clock seconds since the epoch.
double wall_clock_seconds();

/// The text form of a value in log lines: text as it is, anything else as JSON.
std::string log_text(const Value& v);

}  // namespace corvane::detail
