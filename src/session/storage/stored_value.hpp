#pragma once
// The stored form of a session variable: "j:" followed by JSON text written byte for byte in
// one fixed form (", " and ": " separators, ASCII only with \uXXXX escapes, shortest round-trip
// doubles, NaN/Infinity as bare words, bytes as MIME Base64 text). Values stored before that
// form (legacy pickle streams in Base64) are read by a reader of plain data only, and only
// while CORVANE_ALLOW_PICKLE_SESSIONS is "1".

#include <corvane/value.hpp>

#include <string>
#include <string_view>

namespace corvane::detail {

inline constexpr std::string_view json_prefix = "j:";

/// The stored text of a value. Throws `TypeError` for a value kind it cannot write and
/// `ValueError` for text that is not valid UTF-8 or nesting deeper than `max_nesting_depth`.
std::string encode_variable(const Value& value);

/// The JSON text of a value in the stored form (without the prefix).
std::string write_stored_json(const Value& value);

/// What stands in place of a value the JSON writer has no form for: bytes become their MIME
/// Base64 text; anything else is refused with `TypeError`.
Value json_default(const Value& value);

/// The content of a stored value column as text: bytes are decoded as UTF-8, strictly
/// (`UnicodeDecodeError`); anything but text or bytes (a NULL column) is refused (`TypeError`).
std::string stored_text(const Value& raw);

/// Reads the content of a stored value column (text or bytes) back into a value.
Value decode_variable(const Value& raw);

/// The value of a legacy stored text (Base64 of a pickle stream), without the gate.
Value read_legacy_text(std::string_view text);

}  // namespace corvane::detail
