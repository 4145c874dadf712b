/*
 * Runs SQL statements on the caller's connection through `detail::Statement` and returns the
 * generated id, the affected-row count or the rows read. Searches first pass through
 * `search_text`, which extends the given statement with conditions and an order and collects the
 * values to bind. Nothing here commits or rolls back, so the caller must end the transaction.
 */
#include <corvane/dbtidy/access.hpp>

#include "dbtidy/statement.hpp"

namespace corvane::dbtidy {

namespace {

// One statement object serves all rows. If a row throws, the total is lost and the rows already
// executed are not undone here; the caller decides whether to roll back. An empty list gives 0.
std::uint64_t run_each(Connection& conn, std::string_view statement, const std::vector<Params>& rows) {
    detail::Statement stmt(conn, statement);
    std::uint64_t total = 0;
    for (const auto& row : rows) {
        stmt.execute(row);
        total += stmt.affected_rows();
    }
    return total;
}

/// The search statement with its conditions and order; the filter values, in order.
std::pair<std::string, Params> search_text(std::string_view statement,
                                           const std::optional<std::string>& order_by,
                                           const Filters& filters) {
    // The base statement must not have a WHERE clause of its own, since the first filter adds one.
    // Filters on `a` and `b` with order "-c" append a WHERE on `a`, an AND on `b` and ORDER BY `c`
    // DESC.
    std::string sql(statement);
    Params values;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        // Names cannot be bound to placeholders, so they are quoted into the text. Values are
        // pushed in the same loop to keep them in placeholder order.
        sql += quote_identifier(filters[i].first) + "=%s";
        values.push_back(filters[i].second);
    }
    if (order_by && !order_by->empty()) {
        bool descending = order_by->front() == '-';
        sql += " ORDER BY " + quote_identifier(descending ? order_by->substr(1) : *order_by);
        if (descending) sql += " DESC";
    }
    return {std::move(sql), std::move(values)};
}

ResultSet collect(detail::Statement& stmt) {
    ResultSet result = stmt.header();
    stmt.read_rows([&](std::vector<Value>&& row) { result.rows.push_back(std::move(row)); });
    return result;
}

}  // namespace

std::uint64_t Access::insert_one(Connection& conn, std::string_view statement, const Params& values) {
    detail::Statement stmt(conn, statement);
    stmt.execute(values);
    return stmt.insert_id();
}

std::uint64_t Access::insert_many(Connection& conn, std::string_view statement,
                                  const std::vector<Params>& rows) {
    return run_each(conn, statement, rows);
}

// MySQL counts changed rows here, not matched ones, so an update that writes the values already
// stored can return 0.
std::uint64_t Access::update_one(Connection& conn, std::string_view statement, const Params& values) {
    detail::Statement stmt(conn, statement);
    stmt.execute(values);
    return stmt.affected_rows();
}

std::uint64_t Access::update_many(Connection& conn, std::string_view statement,
                                  const std::vector<Params>& rows) {
    return run_each(conn, statement, rows);
}

ResultSet Access::search(Connection& conn, std::string_view statement, std::size_t chunk_size,
                         const Filters& filters) {
    return search(conn, statement, chunk_size, std::nullopt, filters);
}

ResultSet Access::search(Connection& conn, std::string_view statement, std::size_t chunk_size,
                         const std::optional<std::string>& order_by, const Filters& filters) {
    auto [sql, values] = search_text(statement, order_by, filters);
    return select(conn, sql, chunk_size, values);
}

ResultSet Access::select(Connection& conn, std::string_view statement, std::size_t chunk_size,
                         const Params& values) {
    detail::Statement stmt(conn, statement);
    stmt.execute(values, chunk_size);
    return collect(stmt);
}

void Access::search_chunks(Connection& conn, std::string_view statement, std::size_t chunk_size,
                           const std::optional<std::string>& order_by, const Filters& filters,
                           const std::function<void(const ResultSet&)>& on_chunk) {
    auto [sql, values] = search_text(statement, order_by, filters);
    detail::Statement stmt(conn, sql);
    stmt.execute(values, chunk_size);
    ResultSet chunk = stmt.header();
    stmt.read_rows([&](std::vector<Value>&& row) {
        chunk.rows.push_back(std::move(row));
        // With a chunk size of 2, five rows give calls with 2, 2 and 1 rows, and four rows give
        // two calls. Size 0 gives one call with all rows, and an empty result gives none. The same
        // `chunk` is refilled each time, so the callback must copy what it keeps.
        if (chunk_size > 0 && chunk.rows.size() == chunk_size) {
            on_chunk(chunk);
            chunk.rows.clear();
        }
    });
    if (!chunk.rows.empty()) on_chunk(chunk);
}

std::vector<ObjectDict> Access::iter_object(const std::vector<std::string>& columns,
                                            const std::vector<std::vector<Value>>& rows) {
    std::vector<ObjectDict> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        ObjectDict map = Value::object();
        // Pairs names and values by position and stops at the shorter list. When two columns share
        // a name, the later value replaces the earlier one.
        for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) map[columns[i]] = row[i];
        out.push_back(std::move(map));
    }
    return out;
}

std::vector<ObjectDict> Access::iter_object(const ResultSet& result) {
    return iter_object(result.columns, result.rows);
}

}  // namespace corvane::dbtidy
