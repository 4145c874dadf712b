#pragma once
// The Connector/C handles behind dbtidy's public classes, and the conversion of their errors.

#include <corvane/dbtidy/database_error.hpp>
#include <corvane/value.hpp>

#include <mysql.h>

#include <string>

namespace corvane::dbtidy::detail {

/// The settings a connection was opened with, kept to reconnect.
struct ConnectSettings {
    std::string host, user, password, database, unix_socket, charset = "utf8mb4";
    bool has_password = false, has_database = false;
    unsigned port = 0;
    unsigned connect_timeout = 10, read_timeout = 30, write_timeout = 30;
};

struct NativeConnection {
    MYSQL* handle = nullptr;
    ConnectSettings settings;
};

/// Throws the error MySQL reports for `code`, `sqlstate` and `message` as `DatabaseError`, or
/// as `IntegrityError` for refused writes. Duplicate-key messages lose the duplicated value.
[[noreturn]] void throw_error(unsigned code, const char* sqlstate, const char* message);
[[noreturn]] void throw_error(MYSQL* handle);
[[noreturn]] void throw_error(MYSQL_STMT* stmt);

/// The message with the value of "Duplicate entry '...' for key '...'" removed.
std::string redact_message(unsigned code, const std::string& message);

}  // namespace corvane::dbtidy::detail
