#include "session/storage/quoted_literal.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace corvane::detail {
namespace {

// Printable as the quoted form counts it: not a control, format, surrogate, private-use or
// unassigned character, nor a separator other than the ASCII blank.
bool printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_GENERAL_OTHER_TYPES:  // unassigned
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

// \xhh, \uhhhh or \Uhhhhhhhh, by the size of the code point.
std::string escaped(UChar32 c) {
    char buf[16];
    if (c <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    return buf;
}

}  // namespace

std::string quoted_literal(std::string_view s) {
    char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, quote);
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, length, c);
        if (c < 0) {
            // Not UTF-8: each byte of the broken sequence as \xhh.
            for (std::int32_t b = start; b < i; ++b) out += escaped(static_cast<unsigned char>(s[b]));
        } else if (c == '\\' || c == quote) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!printable(c)) {
            out += escaped(c);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

}  // namespace corvane::detail
