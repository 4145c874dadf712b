#include "session/store_tables/table_statements.hpp"

namespace corvane::StoreTables::detail {

std::string bare_schema(std::string_view schema) {
    // After the schema-name rule only letters, digits, "_" and "-" remain. Unquoted, a name
    // with a "-" reads as a subtraction, and one that starts with a digit may read as a number
    // ("123", "1e5", "0x1F"); every other such name reads as itself, reserved words included,
    // since a name before a dot is always an identifier.
    bool misread = schema.find('-') != std::string_view::npos ||
                   (!schema.empty() && schema.front() >= '0' && schema.front() <= '9');
    if (!misread) return std::string(schema);
    return "`" + std::string(schema) + "`";
}

std::string build(Text text, std::string_view schema) {
    std::string bare;
    std::string out;
    for (const Piece& piece : text) {
        out += piece.text;
        if (piece.schema == Slot::inside) out += schema;
        if (piece.schema == Slot::bare) {
            if (bare.empty()) bare = bare_schema(schema);
            out += bare;
        }
    }
    return out;
}

}  // namespace corvane::StoreTables::detail
