#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace corvane::detail {

/// How much of one client-supplied field a log line shows.
inline constexpr std::size_t max_logged_field = 1024;

/// How much of a client's input an error text quotes (a parser's fragment).
inline constexpr std::size_t max_quoted_input = 64;

/// The first `limit` bytes of `text` (cut at a character boundary) and, when that is not all
/// of it, a marker saying how long it was: "...[cut, 1048576 bytes]".
std::string cut_text(std::string_view text, std::size_t limit);

/// Client-supplied text made fit for a log line: passwords masked, control characters
/// escaped (so a newline never starts a line the client wrote), cut to `max_logged_field`.
std::string log_safe(std::string_view text);

/// The traceback of `e` with the line of each exception in it made log-safe; the stack
/// frames, which are the server's own, stay as they are.
std::string log_safe_traceback(const std::exception& e);

/// A fragment of `input` as an error text quotes it: cut to `max_quoted_input`, and replaced
/// whole by "[REDACTED]" when `input` holds a password key anywhere (a fragment of a password
/// value need not show its key).
std::string quoted_fragment(std::string_view fragment, std::string_view input);

}  // namespace corvane::detail
