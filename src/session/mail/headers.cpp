/*
 * Guards header text against line breaks and swaps one header's value inside a finished message.
 * The replacement walks the header block one folded header at a time, stops at the blank line
 * before the body, and splices the new value in after the colon.
 */
#include "session/mail/headers.hpp"

#include <corvane/errors.hpp>

#include <strings.h>

namespace corvane::detail::mail {

void check_header_value(std::string_view what, std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
    // would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw ValueError(std::string(what) + " must not contain CR, LF or NUL characters");
}

namespace {

// End of the line that starts at `pos`, past its line break.
std::size_t next_line(const std::string& raw, std::size_t pos) {
    auto lf = raw.find('\n', pos);
    return lf == std::string::npos ? raw.size() : lf + 1;
}

bool blank_line(const std::string& raw, std::size_t pos) {
    return pos >= raw.size() || raw[pos] == '\n' || raw.compare(pos, 2, "\r\n") == 0;
}

}  // namespace

std::string replace_header(const std::string& raw, std::string_view name, const std::string& value) {
    check_header_value(name, value);
    for (std::size_t pos = 0; !blank_line(raw, pos);) {
        std::size_t end = next_line(raw, pos);
        // A header runs on over the continuation lines that start with a blank (folding).
        while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t')) end = next_line(raw, end);
        // The colon found may lie in a later header or the body, hence the test against end.
        auto colon = raw.find(':', pos);
        if (colon < end && colon - pos == name.size() &&
            strncasecmp(raw.data() + pos, name.data(), name.size()) == 0) {
            // The old line break is reused, and a header that ends the text without one gets none.
            std::string eol = raw.compare(end - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
            if (raw[end - 1] != '\n') eol.clear();
            return raw.substr(0, colon + 1) + " " + value + eol + raw.substr(end);
        }
        pos = end;
    }
    throw KeyError("'" + std::string(name) + "'");
}

}  // namespace corvane::detail::mail
