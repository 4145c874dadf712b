#include "websocket/messages.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {

std::string reply_name(const std::string& func_name, const Value& attachment) {
    if (attachment.is_null()) return func_name;
    if (!attachment.is_string())
        throw TypeError("can only concatenate str (not \"" + std::string(attachment.type_name()) + "\") to str");
    return func_name + "_" + attachment.get_ref<const std::string&>();
}

Value reply_message(std::string func_name, Value call_id, Value result) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["callId"] = std::move(call_id);
    m["return"] = std::move(result);
    return m;
}

Value error_message(Value func_name, Value call_id, Value error) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["callId"] = std::move(call_id);
    m["error"] = std::move(error);
    return m;
}

Value worker_error_message(std::string func_name, Value call_id, std::string error, std::string traceback) {
    Value m = error_message(std::move(func_name), std::move(call_id), std::move(error));
    m["traceback"] = std::move(traceback);
    return m;
}

Value stream_start_message(std::string func_name, Value call_id, Value result, std::string stream_id) {
    Value m = reply_message(std::move(func_name), std::move(call_id), std::move(result));
    m["stream_id"] = std::move(stream_id);
    m["streaming"] = "start";
    return m;
}

Value stream_row_message(std::string func_name, Value call_id, Value item, std::int64_t index,
                         std::optional<Value> total, std::string stream_id) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["callId"] = std::move(call_id);
    m["stream_item"] = std::move(item);
    m["stream_index"] = index;
    if (total) m["stream_total"] = std::move(*total);
    m["stream_id"] = std::move(stream_id);
    m["streaming"] = "row";
    return m;
}

void mark_last_row(Value& row, std::int64_t row_count) {
    row["stream_total"] = row_count;
    row["stream_last_message"] = true;
}

Value stream_end_message(std::string func_name, Value call_id, bool empty, bool cancelled, std::string stream_id) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["callId"] = std::move(call_id);
    m["stream_complete"] = true;
    m["stream_empty"] = empty;
    if (cancelled) m["stream_cancelled"] = true;
    m["stream_id"] = std::move(stream_id);
    m["streaming"] = "end";
    return m;
}

Value client_call_message(std::string func_name, Value args) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["args"] = std::move(args);
    return m;
}

Value client_call_message(std::string func_name, Value session_id, Value args) {
    Value m = Value::object();
    m["funcName"] = std::move(func_name);
    m["session_id"] = std::move(session_id);
    m["args"] = std::move(args);
    return m;
}

}  // namespace corvane::detail
