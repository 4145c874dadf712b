/*
 * Chooses the enclosing quote from the whole text, then copies the text byte by byte and escapes
 * as it goes.
 */
#include "session/storage/quoted_literal.hpp"

#include <cstdio>

namespace corvane::detail {

std::string quoted_literal(std::string_view s) {
    // it's is written as "it's"; text with both kinds of quote gets single quotes and escaped
    // inner ones.
    char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and fall below 0x20.
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // U+0080..U+009F: C1 control characters
            char buf[8];
            // Skips the lead byte and consumes the second, which equals the code point: C2 85
            // becomes \x85.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[++i]));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

}  // namespace corvane::detail
