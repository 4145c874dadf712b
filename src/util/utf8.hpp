#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::detail {

/// The offset of the first byte that does not belong to a well-formed UTF-8 sequence
/// (overlong forms, surrogates and code points above U+10FFFF are ill-formed), or
/// `text.size()` when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view text) noexcept;

}  // namespace corvane::detail
