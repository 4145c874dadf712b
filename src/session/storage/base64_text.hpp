#pragma once
// Base64 as the stored session values use it.

#include <corvane/value.hpp>

#include <string>
#include <string_view>

namespace corvane::detail {

/// MIME line form: standard alphabet with padding, one line of at most 76 characters per 57
/// input bytes, every line (the last too) ended by a single line feed; empty input gives "".
std::string base64_mime_lines(const Bytes::container_type& data);

/// Lenient decoding: characters outside the alphabet (line feeds among them) are skipped and
/// decoding ends at the padding that completes a group. A stray data character or missing
/// padding throws `ValueError`.
std::string base64_decode_lenient(std::string_view text);

}  // namespace corvane::detail
