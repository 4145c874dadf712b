// MySQLSessionStorage: one-time session tokens (new_session_ids) and session rows
// (session_state).

#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/storage/connection_pool.hpp"
#include "session/storage/session_token.hpp"

#include <corvane/dbtidy/access.hpp>
#include <corvane/log.hpp>

namespace corvane {

namespace {

using dbtidy::Access;

// Ends with an opening backtick, so it serves as the head for sql(). start_session and get_session
// share it and thus read the same columns.
constexpr std::string_view session_columns =
    "SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,`update_time`,"
    "`user_name` FROM `";

// A session without an expiry is stored as NULL.
dbtidy::Param expiry_param(const SessionStorageBackend::Expiry& expiry) {
    return expiry ? dbtidy::Param(*expiry) : dbtidy::Param(nullptr);
}

// dump() would wrap a string in JSON quotes, so strings are taken as they are. A numeric id 42
// becomes "42", the same form start_session returns for a freshly inserted row.
std::string id_text(const Value& id) {
    return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace

// The token is committed before it is returned, so consume_session_id can find it from another
// connection as soon as the caller has it.
std::string MySQLSessionStorage::generate_session_id() {
    std::string token = detail::new_session_token();
    auto c = conn();
    Access::insert_one(*c, sql("INSERT INTO `", "`.new_session_ids(`new_session_id`) VALUES(%s)"), {token});
    c->commit();
    return token;
}

// A single DELETE both checks the token and removes it, so a token counts once: a second call with
// it finds no row and returns false.
bool MySQLSessionStorage::consume_session_id(const std::string& session_id) {
    // Text of any other length is turned away without taking a connection.
    if (session_id.size() != 64) return false;
    // Taken before the try block, so a failure to get a connection reaches the caller, unlike a
    // failure of the delete or the commit.
    auto c = conn();
    try {
        auto deleted = Access::update_one(*c, sql("DELETE FROM `", "`.new_session_ids WHERE `new_session_id`=%s"),
                                          {session_id});
        c->commit();
        return deleted != 0;
    } catch (const std::exception& e) {
        // A database error is logged and reported as false, which the caller cannot tell apart
        // from an unknown token.
        log::get("corvane.session.storage.mysql")->warn("Could not consume session token: {}", e.what());
        c->rollback();
        return false;
    }
}

// Reuses the row of a known cookie id or inserts a new one. Either way it returns the row's own id
// as text, not the cookie id.
std::string MySQLSessionStorage::start_session(const std::string& session_id, const Expiry& expiry,
                                               const OptionalText& peer_host, const OptionalText& peer_host_type,
                                               const OptionalText& peer_port) {
    auto c = conn();
    auto rows = Access::iter_object(
        Access::search(*c, sql(session_columns, "`.session_state"), 0, {{"cookie_id", session_id}}));
    std::string result;
    if (!rows.empty()) {
        // Kept from the row read above, because the update does not supply the id.
        Value id = rows.front()["id"];
        // Reopens the session and refreshes its expiry and peer. is_loggedIn and user_name are
        // left alone, so a resumed session keeps its login state.
        Access::update_one(*c,
                           sql("UPDATE `",
                               "`.session_state SET expiry_time=%s, host_type=%s, host=%s, port=%s, is_closed=0, "
                               "update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s"),
                           {expiry_param(expiry), peer_host_type, peer_host, peer_port, session_id});
        c->commit();
        result = id_text(id);
    } else {
        // A new session starts open, not logged in and without a user or update time. The values
        // follow the column list, which has host before host_type, the reverse of the update
        // above.
        auto id = Access::insert_one(
            *c,
            sql("INSERT INTO `",
                "`.session_state(`cookie_id`,`expiry_time`,`host`,`host_type`,`is_closed`,`is_loggedIn`,`port`,"
                "`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)"),
            {session_id, expiry_param(expiry), peer_host, peer_host_type, 0, 0, peer_port, nullptr, nullptr});
        c->commit();
        result = std::to_string(id);
    }
    return result;
}

// An empty expiry is written too, replacing the stored one with NULL.
void MySQLSessionStorage::update_expiry(const std::string& session_id, const Expiry& expiry) {
    update_and_commit("`.session_state SET expiry_time=%s, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {expiry_param(expiry), session_id});
}

// Sets the name only; is_loggedIn changes through mark_logged_in and mark_logged_out.
void MySQLSessionStorage::update_username(const std::string& session_id, const std::string& username) {
    update_and_commit("`.session_state SET user_name=%s, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {username, session_id});
}

// Takes host_type before host, while start_session takes host first. Both have the same type, so
// the compiler does not notice swapped arguments.
void MySQLSessionStorage::update_ip_address(const std::string& session_id, const OptionalText& host_type,
                                            const OptionalText& host, const OptionalText& port) {
    update_and_commit(
        "`.session_state SET host_type=%s, host=%s, port=%s, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
        {host_type, host, port, session_id});
}

void MySQLSessionStorage::mark_logged_in(const std::string& session_id) {
    update_and_commit("`.session_state SET is_loggedIn=1, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {session_id});
}

// user_name stays in the row, so the flag, not the name, tells whether the session is logged in.
void MySQLSessionStorage::mark_logged_out(const std::string& session_id) {
    update_and_commit("`.session_state SET is_loggedIn=0, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {session_id});
}

void MySQLSessionStorage::mark_opened(const std::string& session_id) {
    update_and_commit("`.session_state SET is_closed=0, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {session_id});
}

// The row is kept, and start_session with the same cookie id clears the flag again.
void MySQLSessionStorage::mark_closed(const std::string& session_id) {
    update_and_commit("`.session_state SET is_closed=1, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
                      {session_id});
}

// Looks up by cookie id alone and returns the row as stored. Closed or expired sessions are not
// filtered out, so callers must look at is_closed and expiry_time themselves.
std::optional<Value> MySQLSessionStorage::get_session(const std::string& session_id) {
    auto c = conn();
    auto rows = Access::iter_object(
        Access::search(*c, sql(session_columns, "`.session_state"), 0, {{"cookie_id", session_id}}));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace corvane
