#include "websocket/replies.hpp"

#include "websocket/masking.hpp"
#include "websocket/messages.hpp"
#include "websocket/streaming.hpp"
#include "util/log_safe.hpp"

#include <corvane/impl/release_value.hpp>

#include <optional>

namespace corvane::detail {

namespace {

// A stream whose start has been sent and whose rows are still to go.
struct StreamRest {
    // The bare name, without the attachment that the reply or stream start may carry.
    std::string funcName;
    Value callId;
    std::string stream_id;
    std::shared_ptr<StreamSource> source;
    bool is_async_generator = false;
};

// Sends the reply, or the stream start; returns the rest of a stream when there is one.
std::optional<StreamRest> send_reply_or_stream_start(WebSocketRPCServerProtocol& self, CallResponse& response) {
    std::string name = reply_name(response.funcName, response.funcNameAttachment);
    PreparedStream prepared = prepare_stream(response.returnValue);
    // No iterator means an ordinary value: one packed message completes the reply, and the value
    // is released as soon as it has been packed and sent.
    if (!prepared.stream_iterator) {
        send_packed(self, packed_reply_message(name, response.callId, prepared.returnValue));
        release_value(prepared.returnValue);
        return std::nullopt;
    }
    std::string stream_id = prepared.stream_id.get<std::string>();
    // The start goes out before the rest is returned, so no row can precede it. `stream_id` is not
    // moved here because the rows need it too. `funcName` and `callId` are moved out of `response`
    // only after this send, so if it throws, the caller can still name the call in its error
    // report.
    self.sendSerializedMessage(stream_start_message(std::move(name), response.callId, std::move(prepared.returnValue), stream_id),
                               response.isReturnBinary);
    // Rows and the end carry the bare function name.
    return StreamRest{std::move(response.funcName), std::move(response.callId), std::move(stream_id),
                      std::move(prepared.stream_iterator), prepared.is_async_generator};
}

Task<void> send_stream_rest(Conn self, StreamRest rest) {
    co_await send_stream(self, std::move(rest.funcName), std::move(rest.callId), std::move(rest.stream_id),
                         std::move(rest.source), rest.is_async_generator);
}

void report_reply_failure(WebSocketRPCServerProtocol& self, const std::string& func_name, const Value& call_id,
                          const std::exception& e) {
    rpc_logger()->error("Failed to send reply for {}: {}\n{}", func_name, log_safe(describe(e)), log_safe_traceback(e));
    _safe_send_error(self, func_name, call_id, std::string("Failed to serialize return value: ") + e.what(), true);
}

bool is_operation_aborted(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

Task<void> send_stream_rest_or_error(Conn self, StreamRest rest) {
    // Copied before `rest` is moved into the stream task, because the handlers below still need
    // them.
    std::string func_name = rest.funcName;
    Value call_id = rest.callId;
    try {
        co_await send_stream_rest(self, std::move(rest));
    } catch (const boost::system::system_error& e) {
        // This handler must stay ahead of the general one, which would otherwise report a
        // cancelled stream to the client as a failed reply.
        if (is_operation_aborted(e)) throw;  // a cancellation passes through
        report_reply_failure(*self, func_name, call_id, e);
    } catch (const std::exception& e) {
        report_reply_failure(*self, func_name, call_id, e);
    }
}

}  // namespace

// A plain function, not a coroutine: the first send happens during the call, and its exceptions
// reach the caller directly instead of when the returned task is awaited.
std::optional<Task<void>> begin_reply(const Conn& self, CallResponse& response) {
    auto rest = send_reply_or_stream_start(*self, response);
    if (!rest) return std::nullopt;
    return send_stream_rest(self, std::move(*rest));
}

// The connection and the response are taken by value so that they live in the coroutine frame for
// as long as the stream runs.
Task<void> WorkerReply(Conn self, CallResponse response) {
    // The stream runs inside this task.
    auto rest = begin_reply(self, response);
    if (rest) co_await std::move(*rest);
}

namespace {

// The log's form of a worker error's traceback: rebuilt from the failure it carries, when it
// carries one, so that only the exceptions' lines are escaped and not the traceback's layout.
std::string logged_traceback(const std::exception& failure, const std::string& traceback) {
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&failure); nested && nested->nested_ptr()) {
        try {
            std::rethrow_exception(nested->nested_ptr());
        } catch (const std::exception& cause) {
            return log_safe_traceback(cause);
        } catch (...) {
        }
    }
    return log_safe(traceback);
}

}  // namespace

void WorkerError(WebSocketRPCServerProtocol& self, const std::exception& failure) {
    std::string func_name = "function name not yet set";
    std::string error_text = failure.what();
    std::string traceback;
    Value call_id = nullptr;
    if (auto* worker = dynamic_cast<const RPCWorkerError*>(&failure)) {
        func_name = worker->func_name;
        error_text = worker->error_text;
        traceback = worker->traceback_text;
        call_id = worker->call_id;
    }
    // A failing body's text and traceback may quote the values it was given: passwords are
    // masked here too, in the log line and in the envelope.
    error_text = mask_passwords(error_text);
    traceback = mask_passwords(traceback);
    rpc_logger()->error("Function {} failed:\n with error {} \nTraceback: {}", func_name, log_safe(error_text),
                        logged_traceback(failure, traceback));
    Value message = worker_error_message(func_name, std::move(call_id), std::move(error_text),
                                         self.send_tracebacks_to_client ? std::move(traceback) : std::string());
    try {
        self.sendSerializedMessage(message, true);
    } catch (const Disconnected& e) {
        rpc_logger()->error("Connection error while sending error for {}: {}", func_name, describe(e));
    } catch (const boost::system::system_error& e) {
        rpc_logger()->error("Connection error while sending error for {}: {}", func_name, describe(e));
    }
}

void _safe_send_error(WebSocketRPCServerProtocol& self, const Value& func_name, const Value& call_id,
                      const Value& err_text, bool isBinary) {
    Value text = err_text;
    // Only non-empty strings are masked; other values go into the envelope unchanged.
    if (text.is_string() && !text.get_ref<const std::string&>().empty())
        text = mask_passwords(text.get_ref<const std::string&>());
    if (!self.isOpen()) {
        rpc_logger()->debug("Client disconnected; dropping error for {} ({})", log_text(func_name), log_text(call_id));
        return;
    }
    try {
        self.sendSerializedMessage(error_message(func_name, call_id, std::move(text)), isBinary);
    } catch (const Disconnected&) {
        // The connection can still close between the `isOpen` check and the send. That is treated
        // like a client already gone, so it is logged at debug level and not as an error.
        rpc_logger()->debug("Client disconnected mid-error send for {} ({})", log_text(func_name), log_text(call_id));
    } catch (const std::exception& e) {
        rpc_logger()->error("Error while sending error: {}", describe(e));
    }
}

void _reply_or_error(const Conn& self, CallResponse response) {
    std::optional<StreamRest> rest;
    try {
        rest = send_reply_or_stream_start(*self, response);
    } catch (const std::exception& e) {
        // Relies on the first step leaving `funcName` and `callId` in place until its send has
        // succeeded.
        report_reply_failure(*self, response.funcName, response.callId, e);
        return;
    }
    if (!rest) return;
    auto& state = state_of(*self);
    // The completion handler ignores its exception: ordinary failures have already become
    // envelopes inside the task, which leaves mainly the cancellation it rethrows. The captured
    // `self` keeps the connection alive until then.
    spawn_tracked(state.loop->executor(), state._active_tasks, send_stream_rest_or_error(self, std::move(*rest)),
                  [self](std::exception_ptr) {});
}

// `started` must come from `wall_clock_seconds`, since the duration is a plain difference: a start
// of 100.0 and a present reading of 102.5 report 2.5 seconds.
void _record_metrics(WebSocketRPCServerProtocol& self, const std::string& funcName, double started, bool ok) {
    const auto& hook = self.rpc_metrics_hook;
    if (!hook) return;
    try {
        hook(funcName, wall_clock_seconds() - started, ok);
    } catch (const std::exception& e) {
        rpc_logger()->error("rpc_metrics_hook raised\n{}", traceback_text(e));
    } catch (...) {
        rpc_logger()->error("rpc_metrics_hook raised");
    }
}

}  // namespace corvane::detail
