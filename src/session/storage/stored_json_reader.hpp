#pragma once

#include <corvane/value.hpp>

#include <string_view>

namespace corvane::detail {

/// Reads the JSON text of a stored value: RFC 8259 plus the bare words NaN, Infinity and
/// -Infinity; a repeated key keeps its last value; integers beyond 64 bits become doubles.
/// Throws `JSONDecodeError` ("Expecting value: line 1 column 5 (char 4)") for malformed text
/// and for nesting deeper than `max_nesting_depth`.
Value read_stored_json(std::string_view text);

}  // namespace corvane::detail
