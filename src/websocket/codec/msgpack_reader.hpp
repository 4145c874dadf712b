#pragma once

#include <corvane/value.hpp>

#include <string_view>

namespace corvane::detail {

/// Unpacks exactly one MessagePack value. str becomes text, bin a byte string, ext a byte
/// string carrying the ext type as its subtype; map keys must be str. Throws
/// MsgpackDecodeError for truncated or trailing bytes, invalid UTF-8 in a str, a key that
/// is not str, and nesting deeper than `max_nesting_depth`.
Value read_msgpack(std::string_view bytes);

}  // namespace corvane::detail
