/*
 * Trims and lower-cases UTF-8 text by Unicode rules using ICU. Trimming moves two byte offsets
 * inward and returns a view into the caller's text, so that text must outlive the result.
 * Lower-casing takes a short path for pure ASCII; other text goes to UTF-16, is lowered there and
 * comes back, each step running through one helper that handles buffer growth and errors.
 */
#include "session/simple_host/unicode_lower.hpp"

#include <corvane/errors.hpp>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace corvane::detail {
namespace {

bool is_ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Runs one ICU conversion into `out`, growing it once when ICU reports the size it needs.
template <class Out, class Convert>
void convert(std::vector<Out>& out, std::int32_t& length, Convert run) {
    UErrorCode status = U_ZERO_ERROR;
    run(out.data(), static_cast<std::int32_t>(out.size()), &length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        // ICU functions return at once when the status passed in is already a failure, so the
        // second run would do nothing without this reset.
        status = U_ZERO_ERROR;
        run(out.data(), static_cast<std::int32_t>(out.size()), &length, &status);
    }
    // ICU warnings do not count as failures. A result that exactly fills the buffer has no
    // terminator but is accepted, so callers must use the length.
    if (U_FAILURE(status)) throw ValueError("text is not valid UTF-8");
}

// White space: a space separator, or a character the bidirectional algorithm treats as white
// space or as a block or segment separator (tab, line feed, U+001C..U+001F, U+0085...).
bool is_space(UChar32 c) {
    // ICU's decoding macros give a negative value for malformed bytes. Such bytes count as text,
    // so trimming stops at them.
    if (c < 0) return false;
    if (u_charType(c) == U_SPACE_SEPARATOR) return true;
    const auto direction = u_charDirection(c);
    return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR;
}

}  // namespace

std::string_view strip_unicode_space(std::string_view text) {
    const auto* s = text.data();
    std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        // The decoder advances a copy, so begin still points at the character when it turns out
        // not to be a space.
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (!is_space(c)) break;
        begin = next;
    }
    // Text made up entirely of spaces leaves begin equal to end, so this loop is skipped and the
    // view is empty. For U+00A0 (two bytes) followed by "ab" and a blank, begin is 2, end goes
    // from 5 to 4, and "ab" remains.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!is_space(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string unicode_lower(std::string_view utf8_text) {
    if (is_ascii(utf8_text)) {
        std::string out(utf8_text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // UTF-16 never needs more units than UTF-8 has bytes, so this fits at the first try, with one
    // unit for the terminator.
    std::vector<UChar> wide(utf8_text.size() + 1);
    std::int32_t wide_length = 0;
    convert(wide, wide_length, [&](UChar* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        u_strFromUTF8(dest, cap, len, utf8_text.data(), static_cast<std::int32_t>(utf8_text.size()), st);
    });
    // Lower-casing can lengthen text: U+0130 becomes two units. The 8 spare units cover small
    // growth and the helper's second run covers the rest.
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) + 8);
    std::int32_t lowered_length = 0;
    // This ICU call returns its length instead of writing it through a pointer, hence the
    // assignment. The empty locale selects root rules, so the result does not depend on the
    // system's language.
    convert(lowered, lowered_length, [&](UChar* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        *len = u_strToLower(dest, cap, wide.data(), wide_length, "", st);
    });
    // One UTF-16 unit takes at most three bytes, and a surrogate pair takes four for its two
    // units, so three per unit is enough.
    std::vector<char> out(static_cast<std::size_t>(lowered_length) * 3 + 1);
    std::int32_t out_length = 0;
    convert(out, out_length, [&](char* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        u_strToUTF8(dest, cap, len, lowered.data(), lowered_length, st);
    });
    return std::string(out.data(), static_cast<std::size_t>(out_length));
}

}  // namespace corvane::detail
