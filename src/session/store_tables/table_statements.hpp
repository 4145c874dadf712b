#pragma once
// The statement texts of one generated table class, as the generator writes them from the
// catalogue (src/session/store_tables/catalogue.json): fixed pieces with the places where the
// schema name goes between them.

#include <corvane/dbtidy/connection.hpp>
#include <corvane/dbtidy/param.hpp>
#include <corvane/dbtidy/access.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::StoreTables::detail {

/// The two layouts of the generated statements. Only B takes an order in its searches.
enum class Group { A, B };

/// How the schema name stands after a piece of text.
enum class Slot {
    none,    ///< nothing follows
    bare,    ///< as SQL reads a plain name: backquoted when it would be misread (see bare_schema)
    inside,  ///< already between backquotes of the piece around it
};

/// A fixed piece of a statement, then the schema name in the form `schema` says.
struct Piece {
    std::string_view text;
    Slot schema = Slot::none;
};
using Text = std::span<const Piece>;

struct TableStatements {
    std::string_view name;
    Group group;
    std::string_view default_schema;
    /// The table's columns in operation order: what a search may filter or order by.
    std::span<const std::string_view> columns;
    /// The parents' columns under their aliases, which a detail search may name too.
    std::span<const std::string_view> detail_aliases;
    Text insert, upsert, update, delete_, search, search_detail;
};

/// Every table, in catalogue order (generated).
std::span<const TableStatements* const> catalogue();

/// `schema`, as a plain name or, when SQL would read it as something else (a number, an
/// expression with a minus), in backquotes. `schema` has passed the schema-name rule.
std::string bare_schema(std::string_view schema);

/// The statement: each piece followed by the schema name in its form.
std::string build(Text text, std::string_view schema);

/// A search or detail search of `table` through `dbtidy::Access::search`, with the filter
/// columns and the order checked against the names the statement's result holds.
dbtidy::ResultSet search(const TableStatements& table, bool detail, dbtidy::Connection& conn,
                         const Value& use_schema_name, std::size_t chunk_size,
                         const std::optional<std::string>& order_by, const dbtidy::Filters& filters);

/// The statement text `search` hands to the library (without the library's conditions).
std::string search_text(const TableStatements& table, bool detail, std::string_view schema,
                        const dbtidy::Filters& filters);

}  // namespace corvane::StoreTables::detail
