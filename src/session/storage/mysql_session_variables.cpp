// MySQLSessionStorage: session variables (session_variable_blob) in their stored "j:" form.

#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/storage/connection_pool.hpp"
#include "session/storage/stored_value.hpp"

#include <corvane/dbtidy/access.hpp>

namespace corvane {

using dbtidy::Access;

// Searches first and then updates or inserts, so setting an existing key replaces its value. Both
// branches share the commit at the end.
void MySQLSessionStorage::set_variable(const std::string& db_session_id, const std::string& key,
                                       const Value& value) {
    std::string stored = detail::encode_variable(value);  // a value that cannot be stored fails before any access
    auto c = conn();
    // db_session_id is matched against session_state_id, so it is not the cookie id that the
    // session methods take.
    auto rows = Access::iter_object(Access::search(*c, sql("SELECT `id` FROM `", "`.session_variable_blob"), 0,
                                                   {{"session_state_id", db_session_id}, {"key", key}}));
    if (!rows.empty()) {
        // Addresses the row by the same session and key pair as the search, not by the id found
        // there.
        Access::update_one(*c,
                           sql("UPDATE `",
                               "`.session_variable_blob SET Value=%s, update_time=CURRENT_TIMESTAMP WHERE "
                               "session_state_id=%s AND `Key`=%s"),
                           {stored, db_session_id, key});
    } else {
        Access::insert_one(*c,
                           sql("INSERT INTO `",
                               "`.session_variable_blob(`Key`, Value, session_state_id, update_time, is_expired) "
                               "VALUES(%s, %s, %s, CURRENT_TIMESTAMP, 0)"),
                           {key, stored, db_session_id});
    }
    c->commit();
}

// A variable that was never set gives a null value, not an error.
Value MySQLSessionStorage::get_variable(const std::string& db_session_id, const std::string& key) {
    auto c = conn();
    auto rows = Access::iter_object(Access::search(
        *c, sql("SELECT `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` FROM `",
                "`.session_variable_blob"),
        0, {{"session_state_id", db_session_id}, {"key", key}}));
    if (rows.empty()) return nullptr;
    return detail::decode_variable(rows.front()["value"]);
}

// Rewrites old values in place and returns how many it changed: with three rows, one of them
// already carrying json_prefix, the result is 2. The only commit follows the loop, so a value that
// cannot be read ends the run before anything is committed.
std::uint64_t MySQLSessionStorage::migrate_legacy_variables() {
    auto c = conn();
    std::uint64_t count = 0;
    // No filter is given, so this covers the variables of all sessions.
    auto rows = Access::iter_object(Access::search(*c, sql("SELECT `id`,`value` FROM `", "`.session_variable_blob"), 0));
    for (auto& row : rows) {
        std::string text = detail::stored_text(row["value"]);
        // Must come before read_legacy_text, which is meant for the old form only. It also lets a
        // repeated run pass over rows that are already converted.
        if (text.starts_with(detail::json_prefix)) continue;
        Value value = detail::read_legacy_text(text);
        Access::update_one(*c, sql("UPDATE `", "`.session_variable_blob SET Value=%s WHERE id=%s"),
                           {detail::encode_variable(value), row["id"]});
        ++count;
    }
    c->commit();
    return count;
}

}  // namespace corvane
