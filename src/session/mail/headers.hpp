#pragma once
// Header safety and in-place header replacement for mail messages (RFC 5322).

#include <string>
#include <string_view>

namespace corvane::detail::mail {

/// Throws ValueError naming `what` when `value` holds CR, LF or NUL, which would let a
/// caller add headers or SMTP commands of their own.
void check_header_value(std::string_view what, std::string_view value);

/// `raw` with the value of its first header named `name` (case-insensitive) replaced by
/// `value`; the header keeps its place and spelling, and every other header and the body
/// keep their octets. Throws KeyError when there is no such header.
std::string replace_header(const std::string& raw, std::string_view name, const std::string& value);

}  // namespace corvane::detail::mail
