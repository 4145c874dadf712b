#pragma once
// The db_config of the MariaDB server that scripts/test-servers/mariadb.sh starts.

#include "support/test_servers.hpp"

#include <corvane/value.hpp>

#include <string>

namespace corvane::test {

/// A db_config for the test server over TCP on loopback; `database` is left out when empty.
inline Value mysql_config(const std::string& database = "") {
    Value config = Value::object();
    config["host"] = setting("CORVANE_TEST_MYSQL_HOST");
    config["port"] = std::stoi(setting("CORVANE_TEST_MYSQL_PORT"));
    config["user"] = setting("CORVANE_TEST_MYSQL_USER");
    config["password"] = setting("CORVANE_TEST_MYSQL_PASSWORD");
    if (!database.empty()) config["database"] = database;
    return config;
}

}  // namespace corvane::test

#define CORVANE_REQUIRE_MYSQL() CORVANE_REQUIRE_SETTING("CORVANE_TEST_MYSQL_PORT")
