#pragma once
// Builders of every message the server sends. Each returns a map whose keys are inserted in
// the order the browser client expects them to be packed, or (the reply and a stream's rows)
// the packed bytes of such a map; nothing else builds these messages.

#include <corvane/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::detail {

/// The stream marker that stands in a stream-start reply where the generator was.
inline constexpr const char* stream_marker = "@#$+Stream_#@$";

/// The answer name: `funcName`, or `funcName_attachment` when the attachment is not none.
/// Throws TypeError when the attachment is not text.
std::string reply_name(const std::string& func_name, const Value& attachment);

/// {"funcName", "callId", "return"}, packed: the reply is the most frequent message, so it
/// goes straight to bytes without being built as a map first.
std::string packed_reply_message(std::string_view func_name, const Value& call_id, const Value& result);

/// {"funcName", "callId", "error"}: the protocol's own error envelope.
Value error_message(Value func_name, Value call_id, Value error);

/// {"funcName", "callId", "error", "traceback"}: a registered function's failure.
Value worker_error_message(std::string func_name, Value call_id, std::string error, std::string traceback);

/// {"funcName", "callId", "return", "stream_id", "streaming": "start"}
Value stream_start_message(std::string func_name, Value call_id, Value result, std::string stream_id);

/// {"funcName", "callId", "stream_item", "stream_index", ["stream_total",] "stream_id", "streaming": "row"},
/// packed: a stream's rows are packed as they go, without a map of their own. `row_count`, given
/// for the last row of a stream, marks it: "stream_total" is the row count (in the place of the
/// item's own total, or after "streaming"), then "stream_last_message": true.
std::string packed_stream_row(std::string_view func_name, const Value& call_id, const Value& item, std::int64_t index,
                              const std::optional<Value>& total, std::string_view stream_id,
                              std::optional<std::int64_t> row_count = std::nullopt);

/// {"funcName", "callId", "stream_complete": true, "stream_empty", ["stream_cancelled": true,] "stream_id", "streaming": "end"}
Value stream_end_message(std::string func_name, Value call_id, bool empty, bool cancelled, std::string stream_id);

/// {"funcName", "args"}: a call of a browser function that expects no answer.
Value client_call_message(std::string func_name, Value args);

/// {"funcName", "session_id", "args"}: a call of a browser function whose answer comes back
/// as a callback return.
Value client_call_message(std::string func_name, Value session_id, Value args);

}  // namespace corvane::detail
