#pragma once
/// \file
/// `corvane::dbtidy::Connection`: one connection to a MySQL or MariaDB server.

#include <corvane/value.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvane::dbtidy {

namespace detail {
struct NativeConnection;
}

/// One server connection with autocommit off: every change waits for `commit`.
///
/// Settings come from a `db_config` map: "host", "user", "password", "database", and
/// optionally "port" (integer, default 3306), "unix_socket" (used instead of host and port),
/// "charset" (default "utf8mb4") and the timeouts in seconds "connect_timeout" (default 10),
/// "read_timeout" and "write_timeout" (default 30 each), so a stuck server cannot hold a
/// thread for ever. No error text carries the password.
class Connection {
public:
    /// The connector names `create` accepts: "mysqlconnector" (the default) and "mariadb".
    static constexpr std::string_view default_connector = "mysqlconnector";

    /// Opens a connection to the server that `db_config` names. Throws `ValueError` for an
    /// unknown connector or a malformed map, `DatabaseError` when the server cannot be reached.
    static std::unique_ptr<Connection> create(std::string_view connector, const Value& db_config);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void commit();
    void rollback();
    /// Closes the connection; later calls fail. A second close does nothing.
    void close() noexcept;
    bool is_open() const noexcept;

    /// Checks that the server still answers. When it does not and `reconnect` is set, opens
    /// the connection anew, up to `attempts` times; throws `DatabaseError` when that fails too.
    void ping(bool reconnect = false, int attempts = 1);

    /// The server's id of this connection (what KILL and the process list name).
    unsigned long thread_id() const;

    /// Runs a script of several statements separated by ";" (comments allowed) through the
    /// text protocol, reading every result. For schema scripts; it binds no values.
    void execute_script(std::string_view sql);

    /// The underlying handle, for the statement layer.
    detail::NativeConnection& native();

private:
    Connection();
    std::unique_ptr<detail::NativeConnection> impl_;
};

}  // namespace corvane::dbtidy
