#pragma once

#include <string>
#include <string_view>

namespace corvane::detail {

/// Text as a quoted literal for messages: in single quotes (double quotes when the text holds
/// a single quote and no double quote), with the backslash, the enclosing quote and
/// characters that cannot be printed written as backslash escapes.
std::string quoted_literal(std::string_view utf8_text);

}  // namespace corvane::detail
