#pragma once
/// \file
/// `corvane::dbtidy::Access`: running statements with bound values and reading typed rows.

#include <corvane/dbtidy/connection.hpp>
#include <corvane/dbtidy/param.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dbtidy {

/// A row as a map from column name to value, in column order.
using ObjectDict = Value;

/// What a column holds; the values in rows follow it.
enum class ColumnKind {
    null,       ///< always none
    integer,    ///< integer
    floating,   ///< double
    decimal,    ///< DECIMAL, as the nearest double
    text,       ///< text
    bytes,      ///< byte string (BLOB, BINARY and other binary columns)
    date,       ///< "YYYY-MM-DD" text
    date_time,  ///< ISO 8601 text, see `DateTime`
    time,       ///< "HH:MM:SS[.ffffff]" text
};

/// The rows a query returned. A NULL is none whatever the column's kind.
struct ResultSet {
    std::vector<std::string> columns;
    std::vector<ColumnKind> kinds;
    std::vector<std::vector<Value>> rows;
};

/// Static operations on a caller's connection. Statements write "%s" where a value goes
/// ("%%" for a literal percent sign); every value is bound, none is spliced into the text.
/// None of them commits.
class Access {
public:
    /// Runs an INSERT once; returns the new row's AUTO_INCREMENT id (0 when there is none).
    static std::uint64_t insert_one(Connection& conn, std::string_view statement, const Params& values);
    /// Runs a statement once per value row; returns the number of rows affected in total.
    static std::uint64_t insert_many(Connection& conn, std::string_view statement,
                                     const std::vector<Params>& rows);
    /// Runs an UPDATE or DELETE once; returns the number of rows it changed.
    static std::uint64_t update_one(Connection& conn, std::string_view statement, const Params& values);
    /// Runs a statement once per value row; returns the number of rows changed in total.
    static std::uint64_t update_many(Connection& conn, std::string_view statement,
                                     const std::vector<Params>& rows);

    /// Runs a bare "SELECT columns FROM table" with one equality condition per filter
    /// ("`column` = value", joined with AND; no filter selects every row), ordered by the
    /// column `order_by` when given ("-name" for descending). Column names are quoted, values
    /// bound. `chunk_size` 0 reads the whole result at once; a positive one reads it from the
    /// server that many rows at a time. Either way every matching row is returned.
    static ResultSet search(Connection& conn, std::string_view statement, std::size_t chunk_size,
                            const Filters& filters = {});
    static ResultSet search(Connection& conn, std::string_view statement, std::size_t chunk_size,
                            const std::optional<std::string>& order_by, const Filters& filters);

    /// Runs a complete SELECT with its own "%s" placeholders.
    static ResultSet select(Connection& conn, std::string_view statement, std::size_t chunk_size,
                            const Params& values);

    /// Like `search`, handing the rows over in chunks of at most `chunk_size` (0: one chunk)
    /// instead of collecting them, for results too large to hold at once.
    static void search_chunks(Connection& conn, std::string_view statement, std::size_t chunk_size,
                              const std::optional<std::string>& order_by, const Filters& filters,
                              const std::function<void(const ResultSet&)>& on_chunk);

    /// The rows as maps from column name to value, in row order.
    static std::vector<ObjectDict> iter_object(const std::vector<std::string>& columns,
                                               const std::vector<std::vector<Value>>& rows);
    static std::vector<ObjectDict> iter_object(const ResultSet& result);
};

/// `name` as a quoted identifier: in backticks, with backticks inside doubled.
std::string quote_identifier(std::string_view name);

}  // namespace corvane::dbtidy
