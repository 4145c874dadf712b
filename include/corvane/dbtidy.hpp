#pragma once
/// \file
/// dbtidy: corvane's MySQL helper layer over MariaDB Connector/C. Prepared statements with
/// every value bound, quoted identifiers, explicit transactions and typed rows.
///
///     auto conn = dbtidy::Connection::create("mysqlconnector", db_config);
///     auto id = dbtidy::Access::insert_one(*conn, "INSERT INTO `s`.t(a) VALUES(%s)", {"x"});
///     auto rows = dbtidy::Access::iter_object(
///         dbtidy::Access::search(*conn, "SELECT `id`,`a` FROM `s`.t", 0, {{"a", "x"}}));
///     conn->commit();

#include <corvane/dbtidy/access.hpp>
#include <corvane/dbtidy/connection.hpp>
#include <corvane/dbtidy/database_error.hpp>
#include <corvane/dbtidy/date_time.hpp>
#include <corvane/dbtidy/param.hpp>
