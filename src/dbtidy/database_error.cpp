/*
 * Composes the error text as "CODE (SQLSTATE): message", such as "1062 (23000): Duplicate entry",
 * and keeps both codes separately.
 */
#include <corvane/dbtidy/database_error.hpp>

namespace corvane::dbtidy {

DatabaseError::DatabaseError(unsigned code, std::string sqlstate, const std::string& message)
    : Error(std::to_string(code) + " (" + sqlstate + "): " + message),
      code_(code),
      sqlstate_(std::move(sqlstate)) {}

}  // namespace corvane::dbtidy
