#include "websocket/intake.hpp"

#include "websocket/codec/json_call_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/runner.hpp"
#include "websocket/runtime/thread_pool.hpp"
#include "websocket/streaming.hpp"
#include "util/json_reader.hpp"
#include "util/log_safe.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

namespace corvane::detail {
namespace {

std::string_view as_text(const Payload& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// False, 0 and 0.0 make a plain call; any other value of "isBinary" announces an upload.
bool equals_false(const Value& v) {
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    return false;
}

bool is_true(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return v.get<double>() != 0;
        case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Value::value_t::binary: return !v.get_binary().empty();
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        default: return false;
    }
}

// The failures that intake reports as "Error processing message"; anything else is unexpected.
bool is_expected_failure(const std::exception& e) {
    return dynamic_cast<const ValueError*>(&e) || dynamic_cast<const TypeError*>(&e) ||
           dynamic_cast<const LookupError*>(&e) || dynamic_cast<const nlohmann::json::exception*>(&e);
}

bool is_operation_aborted(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void remember_cancellation(WebSocketRPCServerProtocol& self, const Value& id) {
    if (!is_true(id)) return;
    auto& cancelled = state_of(self)._cancelled_streams;
    if (cancelled.size() >= self._max_cancelled_streams && !cancelled.empty()) cancelled.erase(cancelled.begin());
    cancelled.insert(cancel_key(id));
    rpc_logger()->info("Stream cancel requested: {}", log_text(id));
}

// A refused announcement still takes the blob that follows it, so that blob cannot reach the
// function of a later upload: it waits as a record that only drops its blob. Such records are
// bounded like the real ones.
void expect_refused_blob(WebSocketRPCServerProtocol& self) {
    auto& queue = state_of(self)._pending_binary;
    auto refused = std::count_if(queue.begin(), queue.end(), [](const PendingUpload& u) { return u.refused; });
    if (static_cast<std::size_t>(refused) >= self._max_pending_binary) return;
    PendingUpload marker;
    marker.refused = true;
    queue.push_back(std::move(marker));
}

std::size_t waiting_uploads(const ConnectionState& state) {
    return static_cast<std::size_t>(std::count_if(state._pending_binary.begin(), state._pending_binary.end(),
                                                  [](const PendingUpload& u) { return !u.refused; }));
}

void announce_upload(const Conn& self, Value obj) {
    auto& state = state_of(*self);
    const Value call_id = obj.value("callId", Value());
    const Value name = obj.contains("funcName") ? obj.at("funcName") : Value("unknown");
    try {
        _validate_input(*self, obj);
    } catch (const ValueError& e) {
        _safe_send_error(*self, name, call_id, std::string("Invalid input: ") + e.what(), true);
        expect_refused_blob(*self);
        return;
    }
    const std::string funcName = obj.at("funcName").get<std::string>();
    auto refuse = [&](std::string text) {
        _safe_send_error(*self, funcName, call_id, std::move(text), true);
        expect_refused_blob(*self);
    };
    if (!_check_rate_limit(*self, funcName)) {
        refuse("Rate limit exceeded for function " + funcName + ". Please try again later.");
        return;
    }
    if (waiting_uploads(state) >= self->_max_pending_binary) {
        refuse("Too many binary uploads awaiting their blob.");
        return;
    }
    PendingUpload upload;
    upload.funcName = funcName;
    upload.callId = call_id;
    upload.session_id = obj.value("session_id", Value());
    upload.args = std::move(obj.at("args"));
    state._pending_binary.push_back(std::move(upload));
}

Task<void> deliver_blob(Conn self, Payload payload) {
    auto& state = state_of(*self);
    PendingUpload upload = std::move(state._pending_binary.front());
    state._pending_binary.pop_front();
    if (upload.refused) {
        rpc_logger()->debug("Dropping the blob of a refused upload: {} bytes", payload.size());
        co_return;
    }
    auto entry = state.switcher.find(upload.funcName);
    bool allowed = true;
    if (entry && entry->requires_auth) {
        bool logged_in = co_await _is_authenticated(self);
        allowed = logged_in;
    }
    if (!allowed) {
        _safe_send_error(*self, upload.funcName, upload.callId, "Access denied! Login required.", true);
        co_return;
    }
    upload.isReturnBinary = false;
    upload.args.erase("isBinary");
    upload.args["blob"] = Value::binary(std::move(payload));
    CallRecord record;
    record.funcName = std::move(upload.funcName);
    record.callId = std::move(upload.callId);
    record.session_id = std::move(upload.session_id);
    record.args = std::move(upload.args);
    CallResponse response = co_await NewWorker(self, std::move(record));
    co_await WorkerReply(self, std::move(response));
}

Task<void> answer_callback(Conn self, std::string funcName, Value kwargs) {
    co_await self->callPythonCallbackFunction(std::move(funcName), std::move(kwargs));
}

// Sorts one decoded message and handles it as far as it can without waiting; returns the
// rest that must be awaited, if any.
std::optional<Task<void>> sort_message(Conn self, Value obj) {
    if (!obj.is_object()) throw TypeError("message must be a map, not " + std::string(obj.type_name()));
    if (obj.contains("stream_cancel")) {
        remember_cancellation(*self, obj.value("callId", Value()));
        remember_cancellation(*self, obj.value("stream_id", Value()));
        return std::nullopt;
    }
    if (obj.contains("args")) {
        const Value& args = obj.at("args");
        if (!args.is_object()) {
            if (args.is_null() || args.is_number() || args.is_boolean())
                throw TypeError("argument of type '" + std::string(args.type_name()) + "' is not iterable");
            return start_call(std::move(self), std::move(obj));
        }
        const bool upload = args.contains("isBinary") && !equals_false(args.at("isBinary"));
        if (!upload) return start_call(std::move(self), std::move(obj));
        announce_upload(self, std::move(obj));
        return std::nullopt;
    }
    if (obj.contains("return")) {
        std::string funcName = obj.at("funcName").get<std::string>();
        Value answer = std::move(obj.at("return"));
        Value kwargs = Value::object();
        if (answer.is_object()) kwargs = std::move(answer);
        else kwargs["input"] = std::move(answer);
        return answer_callback(std::move(self), std::move(funcName), std::move(kwargs));
    }
    return std::nullopt;
}

void name_message(const Value& obj, MessageNames& names) {
    if (auto it = obj.find("funcName"); it != obj.end()) {
        names.func_name_is_text = it->is_string();
        if (names.func_name_is_text) names.func_name_text = it->get_ref<const std::string&>();
        else names.func_name = *it;
    }
    if (auto it = obj.find("callId"); it != obj.end()) names.call_id = *it;
}

// Most calls are plain: read straight into their record (from MessagePack or JSON), they
// skip the map of the whole message and its sorting.
std::optional<Task<void>> start_plain_call(const Conn& self, CallRecord&& call, MessageNames& names) {
    names.func_name_is_text = true;
    names.func_name_text = call.funcName;
    names.call_id = call.callId;
    return start_call(self, std::move(call));
}

// Decodes one message and handles it as far as it can without waiting; returns the rest
// that must be awaited, if any. Throws what handling throws (reported by `report_failure`).
std::optional<Task<void>> handle_now(const Conn& self, Payload& payload, bool isBinary, MessageNames& names) {
    if (isBinary) {
        if (rpc_logger()->should_log(spdlog::level::debug))
            rpc_logger()->debug("Binary message received: {} bytes", payload.size());
        if (!state_of(*self)._pending_binary.empty()) return deliver_blob(self, std::move(payload));
        // Either reader fails on what is not MessagePack or is over the budget. The call record
        // is built in place: a plain call is the common case.
        bool undecodable = false;
        auto decoded = [&undecodable](auto read) -> decltype(read()) {
            try {
                return read();
            } catch (const std::exception&) {
                undecodable = true;
                return {};
            }
        };
        const std::size_t budget = self->_max_decoded_size;
        std::optional<CallRecord> call = decoded([&] { return read_plain_call(as_text(payload), budget); });
        if (call) return start_plain_call(self, std::move(*call), names);
        Value obj = undecodable ? Value() : decoded([&] { return read_msgpack(as_text(payload), budget); });
        if (undecodable) {
            rpc_logger()->warn("Unexpected binary frame (no pending upload, not msgpack); dropping");
            return std::nullopt;
        }
        if (!obj.is_object()) return std::nullopt;
        name_message(obj, names);
        return sort_message(self, std::move(obj));
    }
    if (auto call = read_plain_json_call(as_text(payload), self->_max_decoded_size))
        return start_plain_call(self, std::move(*call), names);
    Value obj = read_json(as_text(payload), self->_max_decoded_size);
    if (obj.is_object()) name_message(obj, names);
    return sort_message(self, std::move(obj));
}

// Turns what went wrong while handling a message into its log line and envelope.
void report_failure(WebSocketRPCServerProtocol& self, std::exception_ptr failure, const MessageNames& names,
                    bool isBinary) {
    try {
        std::rethrow_exception(failure);
    } catch (const RPCWorkerError& e) {
        WorkerError(self, e);
    } catch (const std::exception& e) {
        const std::string text = describe(e);
        const std::string logged = log_safe(text), trace = log_safe_traceback(e);
        if (is_expected_failure(e)) rpc_logger()->error("Error processing message: {}\n{}", logged, trace);
        else rpc_logger()->error("Unexpected error processing message: {}\n{}", logged, trace);
        _safe_send_error(self, names.func_name_value(), names.call_id, text, isBinary);
    }
}

bool is_cancelled(boost::asio::cancellation_state state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// What a message's rest failing with `failure` comes to: a cancellation passes through (of
// the awaiting task, or of the stream it was sending when the connection closed); anything
// else is reported.
void settle_failure(WebSocketRPCServerProtocol& self, std::exception_ptr failure, bool cancelled,
                    const MessageJob& job) {
    if (cancelled || is_operation_aborted(failure)) std::rethrow_exception(failure);
    report_failure(self, failure, job.names, job.isBinary);
}

// Awaits the rest of a message's handling and reports its failure.
Task<void> finish_message(Conn self, MessageJob job) {
    std::exception_ptr failure;
    try {
        co_await std::move(job.rest);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = is_cancelled(co_await boost::asio::this_coro::cancellation_state);
    settle_failure(*self, failure, cancelled, job);
}

// The part of a message's handling that needs no wait; what remains, with its names. The job
// is built where it is returned to: its names are filled in place, never moved.
std::optional<MessageJob> begin_message(const Conn& self, Payload& payload, bool isBinary) {
    std::optional<MessageJob> job(std::in_place);
    std::optional<Task<void>> rest;
    try {
        rest = handle_now(self, payload, isBinary, job->names);
    } catch (...) {
        auto failure = std::current_exception();
        if (is_operation_aborted(failure)) throw;
        report_failure(*self, failure, job->names, isBinary);
        rest.reset();
    }
    if (!rest) {
        job.reset();
        return job;
    }
    job->rest = std::move(*rest);
    job->isBinary = isBinary;
    return job;
}

// A connection's message runner: awaits the rest of one message after another, parked in
// between, so that a message that must wait needs no coroutine started for it. It holds its
// connection while it runs a message and lets go of it (and of the message) when it parks: a
// parked runner must not keep the connection alive. It counts among the connection's active
// tasks only while it runs a message. A cancellation (the connection closing) ends it.
Task<void> run_messages(Conn self, std::shared_ptr<TrackedTask> tracked, MessageJob first) {
    std::weak_ptr<WebSocketRPCServerProtocol> weak = self;
    MessageJob job = std::move(first);
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await std::move(job.rest);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const bool cancelled = is_cancelled(co_await boost::asio::this_coro::cancellation_state);
            settle_failure(*self, failure, cancelled, job);
        }
        job = MessageJob();
        auto& runners = state_of(*self).message_runners;
        if (!runners.has_room()) co_return;
        state_of(*self)._active_tasks.remove(tracked);
        MessageJob* handed = co_await runners.park(std::move(self));
        if (!handed) co_return;
        // The caller of `hand_over` holds the connection, and the job is taken over at once.
        self = weak.lock();
        job = std::move(*handed);
        state_of(*self)._active_tasks.add(tracked);
        // A message's function may have changed how its coroutine thread takes cancellation;
        // the next message starts from the defaults again.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await boost::asio::this_coro::throw_if_cancelled(true);
    }
}

// Spawned as a tracked task whose end does not keep the connection alive: a parked runner is
// owned by the connection.
void start_runner(const Conn& self, MessageJob job) {
    auto& state = state_of(*self);
    auto tracked = track_in(state.loop->executor(), state._active_tasks);
    spawn_as(state.loop->executor(), tracked, run_messages(self, tracked, std::move(job)),
             [weak = std::weak_ptr<WebSocketRPCServerProtocol>(self), tracked](std::exception_ptr e) {
                 if (auto conn = weak.lock()) state_of(*conn)._active_tasks.remove(tracked);
                 // Every failure became an envelope; only a cancellation gets out.
                 if (e && !is_operation_aborted(e)) rpc_logger()->error("onMessage failed: {}", describe(e));
             });
}

}  // namespace

Task<void> _handle_control(Conn self, Value obj) {
    auto rest = sort_message(std::move(self), std::move(obj));
    if (rest) co_await std::move(*rest);
}

Task<void> onMessage(Conn self, Payload payload, bool isBinary) {
    auto job = begin_message(self, payload, isBinary);
    if (job) co_await finish_message(self, std::move(*job));
}

void start_message(Conn self, Payload payload, bool isBinary) {
    auto job = begin_message(self, payload, isBinary);
    if (!job) return;  // answered, or handed to a pool: nothing to await
    if (state_of(*self).message_runners.hand_over(*job)) return;
    start_runner(self, std::move(*job));
}

void onClose(WebSocketRPCServerProtocol& self, bool wasClean, int code, const std::string& reason) {
    std::exception_ptr close_failure;
    try {
        ProtocolAccess::websocket_close(self, wasClean, code, reason);
    } catch (...) {
        close_failure = std::current_exception();
    }
    auto& state = state_of(self);
    state.message_runners.close();
    for (auto& task : state._active_tasks.snapshot()) task->cancel();
    for (auto& task : state._streaming_tasks.snapshot()) task->cancel();
    state.close_listeners.run_all();
    if (auto session = self.session_context()) {
        // Stopping writes to the session's storage: done on the thread pool, so a slow storage
        // does not hold up the loop and every other connection.
        boost::asio::post(thread_pool(), [session] {
            try {
                session->stop();
            } catch (const std::exception& e) {
                rpc_logger()->error("Error closing session state on disconnect\n{}", traceback_text(e));
            } catch (...) {
                rpc_logger()->error("Error closing session state on disconnect");
            }
        });
    }
    if (close_failure) std::rethrow_exception(close_failure);
}

}  // namespace corvane::detail
