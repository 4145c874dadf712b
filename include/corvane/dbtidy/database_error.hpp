#pragma once
/// \file
/// Errors reported by the MySQL server or the client library.

#include <corvane/errors.hpp>

#include <string>

namespace corvane::dbtidy {

/// A failure reported by MySQL: "CODE (SQLSTATE): message". A duplicate-key message loses
/// the duplicated value, which may be a credential such as a session token.
class DatabaseError : public Error {
public:
    DatabaseError(unsigned code, std::string sqlstate, const std::string& message);
    const char* kind() const noexcept override { return "DatabaseError"; }

    /// The server's or the client library's error number (1062, 2013, ...).
    unsigned code() const noexcept { return code_; }
    /// The five-character SQLSTATE ("23000", "HY000", ...).
    const std::string& sqlstate() const noexcept { return sqlstate_; }

private:
    unsigned code_;
    std::string sqlstate_;
};

/// A refused write: duplicate key, foreign-key violation, NULL in a NOT NULL column.
class IntegrityError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
    const char* kind() const noexcept override { return "IntegrityError"; }
};

}  // namespace corvane::dbtidy
