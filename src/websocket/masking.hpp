#pragma once

#include <string>
#include <string_view>

namespace corvane::detail {

/// Masks password values in an error text before it leaves the server.
///
/// Two passes, each a left-to-right, non-overlapping substitution, case-insensitive:
///  1. key words "password", "pwd", "passwd" followed by optional blanks, ":" or "=", optional
///     blanks, an optional quote, a value (one or more characters that are neither a quote nor
///     white space) and an optional quote become "<word as written>: [REDACTED]";
///  2. an optionally quoted "password" key with the same tail becomes "password: [REDACTED]".
///
/// Hand-written rather than a regex engine so that it runs in time linear in the text (error
/// texts can be megabytes) with no recursion per character.
std::string mask_passwords(std::string_view text);

}  // namespace corvane::detail
