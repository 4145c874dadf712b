/*
 * Prepares text for SQL: one function wraps a name in backticks, the other scans a statement once,
 * tracking the open quote so that only markers outside quotes count.
 */
#include "dbtidy/placeholders.hpp"

#include <corvane/dbtidy/access.hpp>

namespace corvane::dbtidy {

std::string quote_identifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        // A backtick inside the name is doubled so that it cannot end the identifier early.
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

namespace detail {

PreparedText translate_placeholders(std::string_view s) {
    PreparedText out{{}, 0};
    out.sql.reserve(s.size());
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            out.sql += c;
            // The escaped character is copied along, so \' does not close the literal; in
            // backticks a backslash is ordinary.
            if (c == '\\' && quote != '`' && i + 1 < s.size()) out.sql += s[++i];
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out.sql += c;
        } else if (c == '%' && i + 1 < s.size() && s[i + 1] == 's') {
            out.sql += '?';
            ++out.placeholders;
            ++i;
        } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            out.sql += '%';
            ++i;
        } else {
            out.sql += c;
        }
    }
    return out;
}

}  // namespace detail
}  // namespace corvane::dbtidy
