#pragma once

#include "util/decode_budget.hpp"
#include "websocket/call_record.hpp"

#include <corvane/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::detail {

/// Unpacks exactly one MessagePack value. str becomes text, bin a byte string, ext a byte
/// string carrying the ext type as its subtype; map keys must be str. Throws
/// MsgpackDecodeError for truncated or trailing bytes, invalid UTF-8 in a str, a key that
/// is not str, nesting deeper than `max_nesting_depth`, and values that take more than
/// `budget` bytes (see DecodeBudget).
Value read_msgpack(std::string_view bytes, std::size_t budget = unlimited_decode);

/// Reads `bytes` as a plain call, into its record without a map for the whole message: one map whose "funcName" is a str and whose "args" is a
/// map without "isBinary", with no "stream_cancel"; other members are passed over. Nothing
/// for any other message, well-formed or not: that one takes the general way, `read_msgpack`,
/// which also names what is wrong with it. Throws MsgpackDecodeError for values over `budget`.
std::optional<CallRecord> read_plain_call(std::string_view bytes, std::size_t budget = unlimited_decode);

}  // namespace corvane::detail
