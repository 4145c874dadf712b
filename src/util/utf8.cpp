#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::detail {
namespace {

template <class Word>
Word load(const unsigned char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Most texts are plain ASCII, and most are short: the high bits of all bytes, gathered a word
// at a time (the last, possibly overlapping word covers the tail), settle them at once.
bool is_ascii(const unsigned char* p, std::size_t n) {
    if (n >= 8) {
        std::uint64_t high = load<std::uint64_t>(p + n - 8);
        for (std::size_t k = 0; k + 8 <= n; k += 8) high |= load<std::uint64_t>(p + k);
        return (high & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) return ((load<std::uint32_t>(p) | load<std::uint32_t>(p + n - 4)) & 0x80808080U) == 0;
    if (n > 0) return ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
    return true;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (is_ascii(p, n)) return n;
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time: most call texts are plain ASCII.
        if (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += len;
    }
    return n;
}

}  // namespace corvane::detail
