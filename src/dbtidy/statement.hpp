#pragma once
// One prepared statement on a connection: binds values, runs, reads typed rows.

#include <corvane/dbtidy/access.hpp>
#include <corvane/dbtidy/connection.hpp>
#include <corvane/dbtidy/param.hpp>

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace corvane::dbtidy::detail {

class Statement {
public:
    /// Prepares `statement` ("%s" placeholders) on `conn`.
    Statement(Connection& conn, std::string_view statement);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Binds `values` and runs the statement. With a positive `chunk_size` a result is read
    /// from the server that many rows at a time (a read-only cursor), else all at once.
    void execute(const Params& values, std::size_t chunk_size = 0);

    std::uint64_t affected_rows() const;
    std::uint64_t insert_id() const;

    /// The result's column names and kinds (empty for a statement without a result).
    const ResultSet& header() const noexcept { return header_; }
    /// Reads every row of the result, handing each to `on_row`.
    void read_rows(const std::function<void(std::vector<Value>&&)>& on_row);

private:
    void describe_result();

    MYSQL_STMT* stmt_ = nullptr;
    std::size_t placeholders_ = 0;
    ResultSet header_;
};

}  // namespace corvane::dbtidy::detail
