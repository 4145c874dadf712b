#pragma once
/// \file
/// Generate the MySQL schema SQL for corvane session tables.

#include <string>
#include <string_view>

namespace corvane {

/// Return a CREATE TABLE SQL script for the given schema name.
///
/// The script creates the schema (utf8mb4, utf8mb4_unicode_ci) and, inside it, the tables the
/// MySQL session storage works on: address, user, session_state, session_variable_blob and
/// new_session_ids; it is idempotent. A daily clean-up event follows as comment lines only.
/// Every character of `schema` but ASCII letters, digits, "_" and "-" is removed; a name left
/// empty becomes "corvane".
std::string generate_ddl_script(std::string_view schema = "corvane");

}  // namespace corvane
