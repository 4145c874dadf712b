#pragma once
// Running a call: on the loop (asynchronous functions and calls that carry a blob), on the
// shared thread pool (plain functions), and watching the deadline of pool work.

#include "websocket/call_record.hpp"
#include "websocket/replies.hpp"
#include "websocket/runtime/loop_event.hpp"

#include <optional>

namespace corvane::detail {

/// Runs the call on the loop and returns its response; a failing function becomes RPCWorkerError.
Task<CallResponse> NewWorker(Conn self, CallRecord record);

/// Runs the call on the loop, in this one frame, records its metrics and sends its reply; a
/// failing function becomes RPCWorkerError (after its metrics), a cancelled call ends quietly.
/// `entry` is the registry's entry that admitted the call (null: not registered).
Task<void> run_and_reply(Conn self, CallRecord record, FuncEntryPtr entry);

/// A function called by name: a plain function's result, or an asynchronous function's call
/// still to be awaited.
struct FunctionCall {
    CallResult ready;
    std::optional<Task<CallResult>> pending;
};

/// Looks the name up and calls the function; an asynchronous one is left for the caller to await.
FunctionCall localPythonFunctionCall(Conn self, const std::string& funcName, Value session_id, Value kwargs);

/// The work of a plain call on a worker thread; hands the outcome to the loop. The event
/// belongs to the loop (its timer must die there), so the worker only holds it weakly.
void callPythonFunctionWrapper(Conn self, CallRecord record, std::shared_ptr<CallOutcome> outcome,
                               std::weak_ptr<LoopEvent> done);

/// Submits a plain call to the thread pool. `done` (may be null) is set on the loop when the
/// call's outcome has been decided.
void submit_to_thread_pool(Conn self, CallRecord record, std::shared_ptr<CallOutcome> outcome,
                           std::shared_ptr<LoopEvent> done, bool one_at_a_time = false);

/// Starts the deadline watch of a pool call; the watch keeps `done` alive.
void _watch_sync_timeout(Conn self, std::shared_ptr<LoopEvent> done, std::shared_ptr<CallOutcome> outcome,
                         std::string funcName, Value call_id, Timeout timeout);

}  // namespace corvane::detail
