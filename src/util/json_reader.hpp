#pragma once

#include "util/decode_budget.hpp"

#include <corvane/value.hpp>

#include <string_view>

namespace corvane::detail {

/// Parses one JSON document from UTF-8 text into a Value, keeping the order of map keys.
/// Throws UnicodeDecodeError for invalid UTF-8, JSONDecodeError for invalid JSON and for
/// nesting deeper than `max_nesting_depth` and for values that take more than `budget` bytes
/// (see DecodeBudget).
Value read_json(std::string_view text, std::size_t budget = unlimited_decode);

}  // namespace corvane::detail
