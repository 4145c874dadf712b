#pragma once
// The JSON text of a plain call, read straight into its record: browsers mostly send calls
// as JSON, and the general reader's whole-message map and lexer cost more than the call.

#include "util/decode_budget.hpp"
#include "websocket/call_record.hpp"

#include <optional>
#include <string_view>

namespace corvane::detail {

/// Reads `text` as a plain call, into its record without a map for the whole message: one
/// object whose "funcName" is a string and whose "args" is an object without "isBinary", with
/// no "stream_cancel"; other members are passed over. Its values are the ones `read_json`
/// gives. Nothing for any other message, well-formed or not, for an integer beyond 64 bits
/// (which `read_json` takes as a float) and for a float out of double's range: those take the
/// general way, `read_json`, which also names what is wrong with a message. Values over
/// `budget` are refused with `read_json`'s JSONDecodeError.
std::optional<CallRecord> read_plain_json_call(std::string_view text, std::size_t budget = unlimited_decode);

}  // namespace corvane::detail
