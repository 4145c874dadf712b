// MySQLSessionStorage: construction, the schema-name rule and the operation frame. The
// operations live in mysql_session_tokens.cpp, mysql_session_variables.cpp, mysql_users.cpp
// and mysql_profiles.cpp.

#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/storage/connection_pool.hpp"

#include <corvane/dbtidy/access.hpp>
#include <corvane/errors.hpp>

namespace corvane {

// Drops every character outside letters, digits, underscore and hyphen instead of rejecting the
// name: "my db`x" becomes "mydbx". sql() sets the result between backticks, where no parameter can
// stand, so a backtick must not survive. If nothing is left, the default name is used.
std::string sanitize_schema(std::string_view name) {
    std::string out;
    for (char c : name)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += c;
    return out.empty() ? "brenholt" : out;
}

MySQLSessionStorage::MySQLSessionStorage(Value db_config, std::string_view use_schema_name, std::string connector,
                                         int pool_size) {
    // Checked before any member is set or a pool is requested.
    if (!db_config.is_object())
        throw TypeError(std::string("Argument 'db_config' has incorrect type (expected map, got ") +
                        db_config.type_name() + ")");
    db_config_ = std::move(db_config);
    use_schema_name_ = sanitize_schema(use_schema_name);
    connector_ = std::move(connector);
    // Comes last because it reads the members; the arguments themselves have been moved from by
    // now.
    pool_ = detail::ConnectionPool::shared(connector_, db_config_, pool_size);
}

MySQLSessionStorage::~MySQLSessionStorage() = default;

std::size_t MySQLSessionStorage::idle_connections() const { return pool_->idle_count(); }

detail::PooledConnection MySQLSessionStorage::conn() { return pool_->checkout(); }

// The head must end with an opening backtick and the tail must start with the closing one: "UPDATE
// `" and "`.user SET ..." give UPDATE `brenholt`.user SET ... under the default name.
std::string MySQLSessionStorage::sql(std::string_view head, std::string_view tail) const {
    std::string out(head);
    out += use_schema_name_;
    out += tail;
    return out;
}

// The row count is ignored, so a key that matches nothing passes silently. An exception leaves
// before the commit.
void MySQLSessionStorage::update_and_commit(std::string_view tail, const dbtidy::Params& params) {
    auto c = conn();
    dbtidy::Access::update_one(*c, sql("UPDATE `", tail), params);
    c->commit();
}

bool MySQLSessionStorage::supports_user_management() { return true; }

}  // namespace corvane
