// The searches of the table classes: the statement, the checked filters and order, the call.

#include "session/store_tables/table_statements.hpp"

#include <corvane/errors.hpp>
#include <corvane/store_tables/schema_name.hpp>

#include <algorithm>

namespace corvane::StoreTables::detail {

namespace {

bool names_a_column(const TableStatements& table, bool detail, std::string_view name) {
    auto has = [&](std::span<const std::string_view> names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    return has(table.columns) || (detail && has(table.detail_aliases));
}

// Filter names and the order reach the SQL text as identifiers; only the table's own columns
// (and, in a detail search, the parents' aliases) are accepted.
void check_names(const TableStatements& table, bool detail, const std::optional<std::string>& order_by,
                 const dbtidy::Filters& filters) {
    std::string operation = std::string(table.name) + (detail ? ".search_detail" : ".search");
    for (const auto& [name, value] : filters)
        if (!names_a_column(table, detail, name))
            throw ValueError(operation + ": no column named '" + name + "' to filter by");
    if (order_by && !order_by->empty()) {
        std::string_view name = *order_by;
        if (name.front() == '-') name.remove_prefix(1);
        if (!names_a_column(table, detail, name))
            throw ValueError(operation + ": no column named '" + *order_by + "' to order by");
    }
}

}  // namespace

std::string search_text(const TableStatements& table, bool detail, std::string_view schema,
                        const dbtidy::Filters& filters) {
    std::string text = build(detail ? table.search_detail : table.search, schema);
    // A group A detail search is a bare join: conditions appended to it would name columns
    // that the table and its parents share (id, name, ...). Filtered, it is wrapped like a
    // group B one, so the conditions apply to the joined rows as a whole.
    bool joined = !table.detail_aliases.empty();
    if (detail && table.group == Group::A && joined && !filters.empty())
        text = " select * from (" + text + "    ) t    ";
    return text;
}

dbtidy::ResultSet search(const TableStatements& table, bool detail, dbtidy::Connection& conn,
                         const Value& use_schema_name, std::size_t chunk_size,
                         const std::optional<std::string>& order_by, const dbtidy::Filters& filters) {
    std::string schema = _sanitize_schema_name(use_schema_name);
    check_names(table, detail, order_by, filters);
    std::string text = search_text(table, detail, schema, filters);
    if (table.group == Group::A) return dbtidy::Access::search(conn, text, chunk_size, filters);
    return dbtidy::Access::search(conn, text, chunk_size, order_by, filters);
}

}  // namespace corvane::StoreTables::detail
