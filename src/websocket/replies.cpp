#include "websocket/replies.hpp"

#include "websocket/masking.hpp"
#include "websocket/messages.hpp"

namespace corvane::detail {

Task<void> WorkerReply(Conn self, CallResponse response) {
    std::string name = reply_name(response.funcName, response.funcNameAttachment);
    // Streams are sent by the streaming layer; a plain result is one reply.
    self->sendSerializedMessage(reply_message(std::move(name), response.callId, std::move(response.returnValue.value)),
                                response.isReturnBinary);
    co_return;
}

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
    rpc_logger()->error("Function {} failed:\n with error {} \nTraceback: {}", func_name, error_text, traceback);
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
    if (text.is_string() && !text.get_ref<const std::string&>().empty())
        text = mask_passwords(text.get_ref<const std::string&>());
    if (!self.isOpen()) {
        rpc_logger()->debug("Client disconnected; dropping error for {} ({})", log_text(func_name), log_text(call_id));
        return;
    }
    try {
        self.sendSerializedMessage(error_message(func_name, call_id, std::move(text)), isBinary);
    } catch (const Disconnected&) {
        rpc_logger()->debug("Client disconnected mid-error send for {} ({})", log_text(func_name), log_text(call_id));
    } catch (const std::exception& e) {
        rpc_logger()->error("Error while sending error: {}", describe(e));
    }
}

Task<void> _reply_or_error(Conn self, CallResponse response) {
    std::string func_name = response.funcName;
    Value call_id = response.callId;
    try {
        co_await WorkerReply(self, std::move(response));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;  // a cancellation passes through
        rpc_logger()->error("Failed to send reply for {}: {}\n{}", func_name, describe(e), traceback_text(e));
        _safe_send_error(*self, func_name, call_id, std::string("Failed to serialize return value: ") + e.what(), true);
    } catch (const std::exception& e) {
        rpc_logger()->error("Failed to send reply for {}: {}\n{}", func_name, describe(e), traceback_text(e));
        _safe_send_error(*self, func_name, call_id, std::string("Failed to serialize return value: ") + e.what(), true);
    }
}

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
