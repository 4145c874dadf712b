#pragma once
/// \file
/// The schema-name rule of the table operations.

#include <corvane/value.hpp>

#include <string>

namespace corvane::StoreTables {

/// The schema name a table operation writes into its statement. A false value (none, empty
/// text, zero, false, an empty list or map) gives "brenholt"; any other value is taken as text
/// (text as it is, true as "True", a number in its usual form), every character but ASCII
/// letters, digits, "_" and "-" is removed, and a name left empty gives "brenholt". The text
/// part is the rule the MySQL session storage applies (`corvane::sanitize_schema`).
std::string _sanitize_schema_name(const Value& schema_name);

}  // namespace corvane::StoreTables
