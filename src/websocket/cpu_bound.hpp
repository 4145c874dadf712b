#pragma once
// Calls of cpu_bound functions in the worker processes, and the delivery of their outcomes on
// the loop thread.

#include "websocket/runner.hpp"

namespace corvane::detail {

/// Hands the call to a worker process. False when no worker processes run (the caller then
/// uses the thread pool). `done` (may be null) is set on the loop when the outcome is decided.
bool _run_cpu_bound(Conn self, const FuncEntry& entry, const CallRecord& record, std::shared_ptr<CallOutcome> outcome,
                    const std::shared_ptr<LoopEvent>& done);

}  // namespace corvane::detail
