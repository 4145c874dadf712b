#pragma once
/// \file
/// `corvane::MySQLSessionStorage`: the session storage in five MySQL tables (address, user,
/// session_state, session_variable_blob, new_session_ids), as `generate_ddl_script` creates
/// them.

#include <corvane/dbtidy/param.hpp>
#include <corvane/session/storage/session_storage_backend.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

namespace detail {
class ConnectionPool;
class PooledConnection;
}  // namespace detail

/// The schema-name rule: every character but ASCII letters, digits, "_" and "-" is removed;
/// an empty name, or one left empty, becomes "brenholt".
std::string sanitize_schema(std::string_view name);

/// Session storage in MySQL. Each operation checks a connection out of the pool, runs its
/// statements (values always bound), commits when it writes, and returns the connection,
/// rolling back whatever was not committed. Connections come from one pool per configuration
/// (connector, db_config, pool size) for the whole process.
class MySQLSessionStorage : public SessionStorageBackend {
public:
    /// `db_config` must be a map (see `dbtidy::Connection`); it is handed to the connector
    /// unchanged. `use_schema_name` passes the schema-name rule. At most `pool_size` idle
    /// connections are kept (zero or less: no bound). Opens no connection.
    explicit MySQLSessionStorage(Value db_config, std::string_view use_schema_name = "brenholt",
                                 std::string connector = "mysqlconnector", int pool_size = 5);
    ~MySQLSessionStorage() override;

    const Value& db_config() const noexcept { return db_config_; }
    const std::string& use_schema_name() const noexcept { return use_schema_name_; }
    const std::string& connector() const noexcept { return connector_; }
    /// The number of idle connections waiting in the pool.
    std::size_t idle_connections() const;

    std::string generate_session_id() override;
    bool consume_session_id(const std::string& session_id) override;
    std::string start_session(const std::string& session_id, const Expiry& expiry, const OptionalText& peer_host,
                              const OptionalText& peer_host_type, const OptionalText& peer_port) override;
    void update_expiry(const std::string& session_id, const Expiry& expiry) override;
    void update_username(const std::string& session_id, const std::string& username) override;
    void update_ip_address(const std::string& session_id, const OptionalText& host_type, const OptionalText& host,
                           const OptionalText& port) override;
    void mark_logged_in(const std::string& session_id) override;
    void mark_logged_out(const std::string& session_id) override;
    void mark_opened(const std::string& session_id) override;
    void mark_closed(const std::string& session_id) override;
    std::optional<Value> get_session(const std::string& session_id) override;

    void set_variable(const std::string& db_session_id, const std::string& key, const Value& value) override;
    Value get_variable(const std::string& db_session_id, const std::string& key) override;
    /// Rewrites every stored value still in the legacy form into the current form, in one
    /// transaction, whatever CORVANE_ALLOW_PICKLE_SESSIONS says. Returns the number of rows
    /// rewritten; on any failure nothing is rewritten.
    std::uint64_t migrate_legacy_variables();

    /// Always true.
    bool supports_user_management() override;

    std::optional<Value> get_user_by_username_or_email(const std::string& username_or_email) override;
    std::optional<Value> get_user_by_reset_code(const std::string& reset_code) override;
    std::string create_user(const std::string& username, const std::string& hashed_password,
                            const std::string& email, const OptionalText& first = {},
                            const OptionalText& middle = {}, const OptionalText& last = {},
                            const OptionalText& street = {}, const OptionalText& city = {},
                            const OptionalText& country = {}) override;
    void update_user_password_by_reset_code(const std::string& reset_code,
                                            const std::string& hashed_password) override;
    void set_user_reset_code(const std::string& email, const std::string& reset_code) override;

    std::optional<Value> get_user_profile(const std::string& username) override;
    Value update_user_profile(const OptionalText& username, const ProfileFields& fields) override;

private:
    detail::PooledConnection conn();
    /// The statement text: `head`, the schema name, `tail`.
    std::string sql(std::string_view head, std::string_view tail) const;
    /// Runs one UPDATE ("UPDATE `", schema, `tail`) and commits.
    void update_and_commit(std::string_view tail, const dbtidy::Params& params);

    Value db_config_;
    std::string use_schema_name_;
    std::string connector_;
    std::shared_ptr<detail::ConnectionPool> pool_;
};

}  // namespace corvane
