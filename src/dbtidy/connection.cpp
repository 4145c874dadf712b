/*
 * Opens, keeps and closes one MySQL connection through the Connector/C library. `create` turns the
 * configuration map into settings and stores them beside the handle, so that `ping` can reconnect
 * with them later. Handles are opened with autocommit off, so writes last only after `commit`. A
 * null handle means closed: `native` throws on it, and `close` and `is_open` accept it.
 */
#include <corvane/dbtidy/connection.hpp>

#include "dbtidy/native.hpp"

#include <corvane/errors.hpp>

#include <errmsg.h>

#include <mutex>

namespace corvane::dbtidy {

namespace {

// `present` separates a missing or null entry from empty text, which the returned string alone
// cannot do. `open_handle` needs this to pass an empty password as "" and a missing one as a null
// pointer.
std::string text_setting(const Value& config, const char* key, bool& present) {
    auto it = config.find(key);
    present = it != config.end() && !it->is_null();
    if (!present) return {};
    if (!it->is_string()) throw ValueError(std::string("db_config entry '") + key + "' must be text");
    return it->get<std::string>();
}

std::string text_setting(const Value& config, const char* key) {
    bool present = false;
    return text_setting(config, key, present);
}

unsigned number_setting(const Value& config, const char* key, unsigned fallback) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return fallback;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return it->get<unsigned>();
    if (it->is_string()) {
        // Accepts numbers given as text, such as "3306". A failed conversion is swallowed here so
        // that it ends in the `ValueError` below, like any other unusable entry.
        try {
            return static_cast<unsigned>(std::stoul(it->get<std::string>()));
        } catch (const std::exception&) {
        }
    }
    throw ValueError(std::string("db_config entry '") + key + "' must be a non-negative integer");
}

detail::ConnectSettings read_settings(const Value& config) {
    if (!config.is_object()) throw ValueError("db_config must be a map");
    detail::ConnectSettings s;
    s.host = text_setting(config, "host");
    s.user = text_setting(config, "user");
    s.password = text_setting(config, "password", s.has_password);
    s.database = text_setting(config, "database", s.has_database);
    s.unix_socket = text_setting(config, "unix_socket");
    if (auto cs = text_setting(config, "charset"); !cs.empty()) s.charset = cs;
    s.port = number_setting(config, "port", 0);
    // Each timeout passes its own default as the fallback, so a missing entry keeps the value from
    // `ConnectSettings`.
    s.connect_timeout = number_setting(config, "connect_timeout", s.connect_timeout);
    s.read_timeout = number_setting(config, "read_timeout", s.read_timeout);
    s.write_timeout = number_setting(config, "write_timeout", s.write_timeout);
    return s;
}

void init_library() {
    // `mysql_library_init` is not thread-safe, and `mysql_init` would call it implicitly, so it
    // must run once before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Empty text becomes a null pointer, which tells the client library to use its own default.
const char* or_null(const std::string& s, bool use = true) { return use && !s.empty() ? s.c_str() : nullptr; }

MYSQL* open_handle(const detail::ConnectSettings& s) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw DatabaseError(CR_OUT_OF_MEMORY, "HY000", "cannot allocate a connection handle");
    // Options take effect only when set between `mysql_init` and `mysql_real_connect`.
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s.connect_timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s.read_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s.write_timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
    const char* password = s.has_password ? s.password.c_str() : nullptr;
    const char* database = s.has_database ? s.database.c_str() : nullptr;
    if (!mysql_real_connect(m, or_null(s.host), or_null(s.user), password, database, s.port,
                            or_null(s.unix_socket), CLIENT_MULTI_RESULTS)) {
        unsigned code = mysql_errno(m);
        // The error texts belong to the handle, so they are copied before `mysql_close` frees it.
        std::string state = mysql_sqlstate(m), message = mysql_error(m);
        mysql_close(m);
        detail::throw_error(code, state.c_str(), message.c_str());
    }
    // The caller does not own the handle yet, so a failure here must close it too.
    if (mysql_autocommit(m, 0) != 0) {
        unsigned code = mysql_errno(m);
        std::string state = mysql_sqlstate(m), message = mysql_error(m);
        mysql_close(m);
        detail::throw_error(code, state.c_str(), message.c_str());
    }
    return m;
}

}  // namespace

Connection::Connection() : impl_(std::make_unique<detail::NativeConnection>()) {}

Connection::~Connection() { close(); }

std::unique_ptr<Connection> Connection::create(std::string_view connector, const Value& db_config) {
    if (connector != default_connector && connector != "mariadb")
        throw ValueError("unknown MySQL connector '" + std::string(connector) + "'");
    // Settings are checked before anything is opened. If `open_handle` throws, `conn` still holds
    // a null handle and its destructor has nothing to close.
    auto settings = read_settings(db_config);
    init_library();
    std::unique_ptr<Connection> conn(new Connection());
    conn->impl_->settings = std::move(settings);
    conn->impl_->handle = open_handle(conn->impl_->settings);
    return conn;
}

detail::NativeConnection& Connection::native() {
    if (!impl_->handle) throw DatabaseError(CR_CONNECTION_ERROR, "08003", "connection is closed");
    return *impl_;
}

void Connection::commit() {
    if (mysql_commit(native().handle) != 0) detail::throw_error(impl_->handle);
}

void Connection::rollback() {
    if (mysql_rollback(native().handle) != 0) detail::throw_error(impl_->handle);
}

// Clearing the handle makes a second call, or the destructor after an explicit close, do nothing.
// The server rolls back uncommitted work when the connection ends.
void Connection::close() noexcept {
    if (impl_ && impl_->handle) {
        mysql_close(impl_->handle);
        impl_->handle = nullptr;
    }
}

bool Connection::is_open() const noexcept { return impl_->handle != nullptr; }

void Connection::ping(bool reconnect, int attempts) {
    if (impl_->handle && mysql_ping(impl_->handle) == 0) return;
    // The ping error is read before `close` discards the handle, and is thrown when no reconnect
    // is asked for.
    unsigned code = impl_->handle ? mysql_errno(impl_->handle) : CR_CONNECTION_ERROR;
    std::string state = impl_->handle ? mysql_sqlstate(impl_->handle) : "08003";
    std::string message = impl_->handle ? mysql_error(impl_->handle) : "connection is closed";
    if (reconnect && attempts > 0) {
        close();
        // `attempts` counts connection tries, made without a pause: with 3, the first two failures
        // are swallowed and the third is rethrown, leaving the connection closed. A successful
        // reconnect is a new server session, so an open transaction from the old one is gone.
        for (int i = 1;; ++i) {
            try {
                impl_->handle = open_handle(impl_->settings);
                return;
            } catch (const DatabaseError&) {
                if (i >= attempts) throw;
            }
        }
    }
    detail::throw_error(code, state.c_str(), message.c_str());
}

unsigned long Connection::thread_id() const {
    return impl_->handle ? mysql_thread_id(impl_->handle) : 0;
}

void Connection::execute_script(std::string_view sql) {
    MYSQL* m = native().handle;
    if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) detail::throw_error(m);
    // Turns multi-statement mode off again on every exit. When an error is thrown, its text has
    // already been read from the handle before this destructor sends another command.
    struct Restore {
        MYSQL* m;
        ~Restore() { mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_OFF); }
    } restore{m};
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) detail::throw_error(m);
    for (;;) {
        // Each result must be taken before the next command can be sent. A null result is normal
        // for a statement that returns no rows; it is an error only when the statement has result
        // columns.
        if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
        else if (mysql_field_count(m) != 0) detail::throw_error(m);
        // 0 means another result follows, -1 that none is left, and a positive value that the next
        // statement failed. Statements before the failed one have already run.
        int next = mysql_next_result(m);
        if (next == -1) break;
        if (next > 0) detail::throw_error(m);
    }
}

}  // namespace corvane::dbtidy
