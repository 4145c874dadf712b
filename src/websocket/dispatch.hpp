#pragma once
// The road of every call without a blob: validation, rate limit, lookup, login, deadline,
// and the choice between the loop, the thread pool and the process pool.

#include "websocket/connection_state.hpp"
#include "websocket/call_record.hpp"

#include <optional>

namespace corvane::detail {

/// Admits, runs and answers one call message (waits for asynchronous calls; hands plain
/// ones to a pool and returns).
Task<void> callPythonFunction(Conn self, Value obj);

/// `callPythonFunction` up to its first wait: validation, rate limit, and a call on a pool
/// started. Returns what is still to be awaited (the login check, a function that runs on
/// the loop), if anything.
std::optional<Task<void>> start_call(Conn self, Value obj);

/// `start_call` for a call already read into its record: "funcName" was text and "args" a map.
std::optional<Task<void>> start_call(Conn self, CallRecord&& record);

/// Throws ValueError with the reason when the message may not run.
bool _validate_input(WebSocketRPCServerProtocol& self, const Value& obj);

/// True when the call may go ahead (and counts it); false when the name is over its limit.
bool _check_rate_limit(WebSocketRPCServerProtocol& self, const std::string& funcName);

/// True when the connection's session is logged in. The session is asked on the thread pool,
/// so a slow storage does not stall the loop.
Task<bool> _is_authenticated(Conn self);

}  // namespace corvane::detail
