#include "websocket/masking.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace corvane::detail {
namespace {

constexpr std::string_view redacted = ": [REDACTED]";

bool is_quote(char c) { return c == '"' || c == '\''; }

// Length of the white-space character at `i` (0 when there is none), with the white space of
// Unicode text: ASCII blanks, the information separators 0x1c-0x1f, and the Unicode spaces
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c < 0xc2) return 0;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        auto n = space_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// Length of the case-insensitive match of the lower-case `word` at `i` (0 when there is
// none). Caseless matching of Unicode text also lets the long s (U+017F) stand for "s"; no
// other letter of the key words has such a twin.
std::size_t word_at(std::string_view s, std::size_t i, std::string_view word) {
    const std::size_t start = i;
    for (char w : word) {
        if (i >= s.size()) return 0;
        char c = s[i];
        if (w == 's' && c == '\xc5' && i + 1 < s.size() && s[i + 1] == '\xbf') {
            i += 2;
            continue;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != w) return 0;
        ++i;
    }
    return i - start;
}

// The common tail: blanks, ":" or "=", blanks, optional quote, a value, optional quote.
// Returns the end of the match, or nothing.
std::optional<std::size_t> tail_at(std::string_view s, std::size_t i) {
    i = skip_spaces(s, i);
    if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return std::nullopt;
    i = skip_spaces(s, i + 1);
    if (i < s.size() && is_quote(s[i])) ++i;
    std::size_t value_start = i;
    while (i < s.size() && !is_quote(s[i]) && space_at(s, i) == 0) ++i;
    if (i == value_start) return std::nullopt;
    if (i < s.size() && is_quote(s[i])) ++i;
    return i;
}

// First pass: the key word (kept as written) and the tail.
std::optional<std::size_t> key_value_match(std::string_view s, std::size_t i, std::size_t& word_len) {
    static constexpr std::array<std::string_view, 3> words{"password", "pwd", "passwd"};
    for (auto word : words) {
        const std::size_t len = word_at(s, i, word);
        if (len == 0) continue;
        if (auto end = tail_at(s, i + len)) {
            word_len = len;
            return end;
        }
    }
    return std::nullopt;
}

// Second pass: optional quote, "password", optional quote, then the tail.
std::optional<std::size_t> quoted_key_match(std::string_view s, std::size_t i) {
    std::size_t j = i;
    if (is_quote(s[j])) ++j;
    const std::size_t len = word_at(s, j, "password");
    if (len == 0) return std::nullopt;
    j += len;
    if (j < s.size() && is_quote(s[j])) {
        if (auto end = tail_at(s, j + 1)) return end;
    }
    return tail_at(s, j);
}

std::string mask_key_values(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t word_len = 0;
        if (auto end = key_value_match(s, i, word_len)) {
            out.append(s.substr(i, word_len)).append(redacted);
            i = *end;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

std::string mask_quoted_keys(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (auto end = quoted_key_match(s, i)) {
            out.append("password").append(redacted);
            i = *end;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

}  // namespace

std::string mask_passwords(std::string_view text) {
    if (text.empty()) return std::string(text);
    return mask_quoted_keys(mask_key_values(text));
}

}  // namespace corvane::detail
