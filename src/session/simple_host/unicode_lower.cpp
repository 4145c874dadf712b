/*
 * Lower-cases UTF-8 text. Pure ASCII is handled byte by byte; other text goes through ICU as
 * UTF-16 and back, and ValueError reports a failed conversion.
 */
#include "session/simple_host/unicode_lower.hpp"

#include <corvane/errors.hpp>

#include <unicode/ustring.h>

#include <vector>

namespace corvane::detail {
namespace {

bool is_ascii(std::string_view text) {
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
        // ICU functions return at once when the status already holds an error, so it must be reset
        // before the second run.
        status = U_ZERO_ERROR;
        run(out.data(), static_cast<std::int32_t>(out.size()), &length, &status);
    }
    if (U_FAILURE(status)) throw ValueError("text is not valid UTF-8");
}

}  // namespace

std::string unicode_lower(std::string_view utf8_text) {
    if (is_ascii(utf8_text)) {
        std::string out(utf8_text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // UTF-8 never needs more UTF-16 units than it has bytes; the extra one is for the terminator.
    std::vector<UChar> wide(utf8_text.size() + 1);
    std::int32_t wide_length = 0;
    convert(wide, wide_length, [&](UChar* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        u_strFromUTF8(dest, cap, len, utf8_text.data(), static_cast<std::int32_t>(utf8_text.size()), st);
    });
    // Lower-casing can lengthen text: nine U+0130 become 18 units, the buffer has 17, and
    // convert() retries with 18.
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) + 8);
    std::int32_t lowered_length = 0;
    // u_strToLower returns the length instead of taking a pointer. The empty locale selects
    // language-neutral rules, so the result does not depend on the machine's settings.
    convert(lowered, lowered_length, [&](UChar* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        *len = u_strToLower(dest, cap, wide.data(), wide_length, "", st);
    });
    // A UTF-16 unit needs at most three UTF-8 bytes, so this buffer suffices at the first try.
    std::vector<char> out(static_cast<std::size_t>(lowered_length) * 3 + 1);
    std::int32_t out_length = 0;
    convert(out, out_length, [&](char* dest, std::int32_t cap, std::int32_t* len, UErrorCode* st) {
        u_strToUTF8(dest, cap, len, lowered.data(), lowered_length, st);
    });
    return std::string(out.data(), static_cast<std::size_t>(out_length));
}

}  // namespace corvane::detail
