// The storage a SessionContext builds for itself: a MySQL storage shared by every context of
// the same configuration and schema, or a fresh in-memory one.

#include <corvane/session/session_context.hpp>

#include <corvane/session/storage/in_memory_session_storage.hpp>
#include <corvane/session/storage/mysql_session_storage.hpp>

#include <map>
#include <mutex>

namespace corvane {

namespace {

// One storage object per (db_config, schema) while any context uses it. The storage holds no
// per-connection state, so every connection of a server can share it and its connection pool
// rather than each one building its own.
std::shared_ptr<SessionStorageBackend> shared_mysql_storage(const Value& db_config, const std::string& schema) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<MySQLSessionStorage>> storages;
    const std::string key = schema + '\n' + db_config.dump();
    std::lock_guard lock(mutex);
    if (auto existing = storages[key].lock()) return existing;
    auto made = std::make_shared<MySQLSessionStorage>(db_config, schema);
    storages[key] = made;
    return made;
}

}  // namespace

std::string SessionContext::_sanitize_schema_name(std::string_view schema_name) {
    return sanitize_schema(schema_name);
}

std::shared_ptr<SessionStorageBackend> SessionContext::_build_default_backend(const std::optional<Value>& db_config,
                                                                              const std::string& use_schema_name) {
    if (db_config) return shared_mysql_storage(*db_config, use_schema_name);
    return std::make_shared<InMemorySessionStorage>();
}

}  // namespace corvane
