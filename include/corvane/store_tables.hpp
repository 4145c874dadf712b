#pragma once
/// \file
/// The table layer: one class per MySQL table, generated from the table catalogue
/// (src/session/store_tables/catalogue.json), each with ten static operations that build one
/// statement for the table in the schema the caller names and run it through `dbtidy::Access`
/// on the caller's connection. Nothing commits: that stays with the caller.
///
///     using namespace corvane::StoreTables;
///     auto id = address::insert(*conn, {.street = "Main St 1", .city = "Springfield",
///                                       .country = "US", .zip = "12345", .line2 = nullptr});
///     address::update(*conn, {.id = id, .street = "Main St 2", .city = "Springfield",
///                             .country = "US", .zip = "12345", .line2 = nullptr});
///     auto rows = user::search(*conn, {.order_by = "-username", .filters = {{"address_id", id}}});
///     conn->commit();
///
/// The operations: `insert`, `insert_multiple`, `insertupdate`, `insertupdate_multiple`,
/// `update`, `update_multiple`, `delete_` (for `delete`, a C++ keyword), `delete_multiple`,
/// `search` and `search_detail`. Values are always bound to placeholders. A write names its
/// columns with designated initializers, in column order; leaving one out does not compile.
/// The `_multiple` operations take rows of `dbtidy::Params` in the order of their statement's
/// placeholders (see each class). Filters and orders must name the table's columns (a detail
/// search also its parents' columns under their aliases), else `ValueError`.

#include <corvane/store_tables/column_value.hpp>
#include <corvane/store_tables/schema_name.hpp>
#include <corvane/store_tables/tables.hpp>
