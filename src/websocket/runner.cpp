#include "websocket/runner.hpp"

#include "util/log_safe.hpp"
#include "websocket/runtime/thread_pool.hpp"

#include <corvane/impl/release_value.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cassert>
#include <string_view>

namespace corvane::detail {
namespace {

bool cancellation_requested(boost::asio::cancellation_state state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// The function's own name, without its class, for the debug line.
std::string short_name(const std::string& funcName) {
    auto dot = funcName.rfind('.');
    return dot == std::string::npos ? funcName : funcName.substr(dot + 1);
}

// The record hands its names to the response: from here on they are read there.
CallResponse response_of(CallRecord& record) {
    CallResponse response;
    response.funcName = std::move(record.funcName);
    response.funcNameAttachment = std::move(record.funcNameAttachment);
    response.callId = std::move(record.callId);
    response.isReturnBinary = record.isReturnBinary;
    return response;
}

CallResult call_plain(WebSocketRPCServerProtocol& conn, const FuncEntry* entry, const CallRecord& record) {
    if (!entry) return Value(WebSocketRPCServerProtocol::defaultFunc());
    static const Value no_session = nullptr;
    return entry->call(conn, entry->wants_session_id ? record.session_id : no_session, record.args);
}

}  // namespace

CallRecord CallRecord::from_message(Value obj) {
    // The message is ours: its parts move into the record, read in one pass over its keys.
    // A reply is always MessagePack, whatever "isReturnBinary" the caller sent: the record's
    // flag stays false.
    using namespace std::string_view_literals;
    CallRecord r;
    bool has_args = false;
    for (auto& [key, value] : obj.get_ref<Value::object_t&>()) {
        if (key == "funcName"sv) r.funcName = std::move(value.get_ref<std::string&>());
        else if (key == "args"sv) r.args = std::move(value), has_args = true;
        else if (Value* member = r.value_member(key)) *member = std::move(value);
    }
    if (!has_args) r.args = Value::object();
    release_value(obj);
    return r;
}

namespace {

// Calls the function of `entry` (null: not registered) for a call that arrived on `conn`.
FunctionCall call_entry(WebSocketRPCServerProtocol& conn, const FuncEntry* entry, const std::string& funcName,
                        Value session_id, Value kwargs) {
    if (!entry) return {Value(WebSocketRPCServerProtocol::defaultFunc()), std::nullopt};
    if (rpc_logger()->should_log(spdlog::level::debug))
        rpc_logger()->debug("{}{}", short_name(funcName), entry->is_coro ? " is a coroutine" : " is not a coroutine");
    if (!entry->wants_session_id) session_id = nullptr;
    if (entry->is_coro) return {CallResult(), entry->call_async(conn, std::move(session_id), std::move(kwargs))};
    return {entry->call(conn, session_id, kwargs), std::nullopt};
}

}  // namespace

FunctionCall localPythonFunctionCall(Conn self, const std::string& funcName, Value session_id, Value kwargs) {
    auto entry = state_of(*self).switcher.find(funcName);
    return call_entry(*self, entry.get(), funcName, std::move(session_id), std::move(kwargs));
}

namespace {

// Calls the record's function: a plain function's result goes into the response at once, an
// asynchronous function's call is returned for the caller to await in its own frame.
std::optional<Task<CallResult>> start_function(WebSocketRPCServerProtocol& conn, const FuncEntry* entry,
                                               CallRecord& record, CallResponse& response) {
    FunctionCall call =
        call_entry(conn, entry, response.funcName, std::move(record.session_id), std::move(record.args));
    if (!call.pending) response.returnValue = std::move(call.ready);
    return std::move(call.pending);
}

// A function's failure as the worker error the intake reports.
[[noreturn]] void throw_worker_error(const CallResponse& response, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::throw_with_nested(RPCWorkerError(response.funcName, e.what(), traceback_text(e), response.callId));
    } catch (...) {
        throw RPCWorkerError(response.funcName, "unknown exception", "Exception: unknown exception", response.callId);
    }
}

}  // namespace

Task<CallResponse> NewWorker(Conn self, CallRecord record) {
    CallResponse response = response_of(record);
    std::exception_ptr failure;
    try {
        // An asynchronous function is awaited here, in this frame: no coroutine of its own
        // stands between the call and its function.
        // The entry stays held while its call runs, even if the name is registered anew meanwhile.
        const FuncEntryPtr entry = state_of(*self).switcher.find(response.funcName);
        auto pending = start_function(*self, entry.get(), record, response);
        if (pending) {
            CallResult result = co_await std::move(*pending);
            response.returnValue = std::move(result);
        }
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is no failure of the function: it passes through unchanged.
    if (cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    throw_worker_error(response, failure);
}

Task<void> run_and_reply(Conn self, CallRecord record, FuncEntryPtr entry) {
    const double started = wall_clock_seconds();
    CallResponse response = response_of(record);
    std::exception_ptr failure;
    try {
        auto pending = start_function(*self, entry.get(), record, response);
        if (pending) {
            CallResult result = co_await std::move(*pending);
            response.returnValue = std::move(result);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancelled with the connection: no report.
        if (cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) co_return;
        _record_metrics(*self, response.funcName, started, false);
        throw_worker_error(response, failure);
    }
    _record_metrics(*self, response.funcName, started, true);
    auto rest = begin_reply(self, response);
    if (rest) co_await std::move(*rest);
}

void callPythonFunctionWrapper(Conn self, CallRecord record, std::shared_ptr<CallOutcome> outcome,
                               std::weak_ptr<LoopEvent> done) {
    auto& state = state_of(*self);
    assert(!state.loop->running_in_this_thread());
    const double started = wall_clock_seconds();
    const std::string funcName = record.funcName;
    const Value call_id = record.callId;  // the response takes the record's own
    std::string error_text;
    try {
        // Looked up again on this thread, so that a registration changed meanwhile takes effect.
        auto entry = state.switcher.find(funcName);
        CallResponse response = response_of(record);
        response.returnValue = call_plain(*self, entry.get(), record);
        _record_metrics(*self, funcName, started, true);
        if (!outcome->try_answer()) {
            state._timed_out_calls.remove(outcome);
            rpc_logger()->warn("Discarding late reply from timed-out RPC {}", funcName);
            return;
        }
        auto handed = state.loop->post([self, done, response = std::move(response)]() mutable {
            if (auto event = done.lock()) event->set();
            _reply_or_error(self, std::move(response));
        });
        if (handed) return;
        throw RuntimeError("Event loop is closed");
    } catch (const std::exception& e) {
        _record_metrics(*self, funcName, started, false);
        error_text = e.what();
        rpc_logger()->error("Function {} failed: {}\n{}", funcName, log_safe(error_text), log_safe_traceback(e));
    }
    if (!outcome->try_answer()) {
        if (state._timed_out_calls.remove(outcome))
            rpc_logger()->warn("Discarding late error from timed-out RPC {}", funcName);
        return;
    }
    state.loop->post([self, done, funcName, call_id, error_text = std::move(error_text)] {
        if (auto event = done.lock()) event->set();
        _safe_send_error(*self, funcName, call_id, error_text, true);
    });
}

void submit_to_thread_pool(Conn self, CallRecord record, std::shared_ptr<CallOutcome> outcome,
                           std::shared_ptr<LoopEvent> done, bool one_at_a_time) {
    const void* owner = self.get();
    run_on_pool(owner, one_at_a_time,
                [self = std::move(self), record = std::move(record), outcome = std::move(outcome),
                 done = std::weak_ptr<LoopEvent>(done)]() mutable {
                    // Its deadline passed while it waited for a thread: the time-out has been
                    // sent, and the function is not started.
                    if (outcome->has_timed_out()) {
                        state_of(*self)._timed_out_calls.remove(outcome);
                        return;
                    }
                    callPythonFunctionWrapper(std::move(self), std::move(record), std::move(outcome), std::move(done));
                });
}

void _watch_sync_timeout(Conn self, std::shared_ptr<LoopEvent> done, std::shared_ptr<CallOutcome> outcome,
                         std::string funcName, Value call_id, Timeout timeout) {
    auto watcher = [](Conn self, std::shared_ptr<LoopEvent> done, std::shared_ptr<CallOutcome> outcome,
                      std::string funcName, Value call_id, Timeout timeout) -> Task<void> {
        if (co_await done->wait(timeout.seconds())) co_return;
        // The worker may have decided the outcome just now; then its answer is on its way.
        if (!outcome->try_time_out()) co_return;
        rpc_logger()->error("Sync RPC {} exceeded {}s; worker thread is still running and cannot be cancelled", funcName,
                            timeout.text());
        state_of(*self)._timed_out_calls.add(outcome);
        _safe_send_error(*self, funcName, call_id, "RPC timed out after " + timeout.text() + "s", true);
    };
    auto& state = state_of(*self);
    auto ex = state.loop->executor();
    spawn_tracked(ex, state._active_tasks,
                  watcher(self, std::move(done), std::move(outcome), std::move(funcName), std::move(call_id), timeout),
                  [self](std::exception_ptr) {});
}

}  // namespace corvane::detail
