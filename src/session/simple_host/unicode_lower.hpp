#pragma once

#include <string>
#include <string_view>

namespace corvane::detail {

/// `utf8_text` with Unicode's full default lower-case mapping (not ASCII-only): "İ" becomes
/// "i" with a combining dot, a final "Σ" becomes "ς". The user store compares e-mails through
/// this form. Throws ValueError for text that is not valid UTF-8.
std::string unicode_lower(std::string_view utf8_text);

/// `utf8_text` without the Unicode white space at both ends (ASCII blanks and controls such
/// as tab, and also no-break space, ideographic space, line and paragraph separators...).
std::string_view strip_unicode_space(std::string_view utf8_text);

}  // namespace corvane::detail
