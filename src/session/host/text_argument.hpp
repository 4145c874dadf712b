#pragma once
// The argument rule of the session host's browser calls: a parameter declared as text takes
// only text.

#include <corvane/value.hpp>

#include <optional>
#include <string>

namespace corvane::detail {

/// The text of `value`; throws TypeError "Argument 'NAME' has incorrect type (expected str,
/// got KIND)" for none or any other kind of value.
const std::string& text_argument(const Value& value, const char* name);
/// The same rule for a text that may be absent: none is refused alike.
const std::string& text_argument(const std::optional<std::string>& value, const char* name);

/// The truth value of `value` as the dynamic-language client reads it: none, false, zero,
/// empty text, empty list, empty map and empty bytes are false; everything else is true.
bool truth_value(const Value& value);

}  // namespace corvane::detail
