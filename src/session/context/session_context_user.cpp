// SessionContext: session variables, the current user, the profile, permissions and the raw
// database connection.

#include <corvane/session/session_context.hpp>

#include "session/context/session_context_log.hpp"

#include <corvane/dbtidy/connection.hpp>
#include <corvane/errors.hpp>

#include <algorithm>

namespace corvane {

using detail::session_context_logger;
using detail::text_or_none;

namespace {

/// The entry `key` of a profile map; none for a missing entry or an empty profile.
Value profile_entry(const Value& profile, const char* key) {
    // The type check comes first because a profile that is not an object has no keys to search. A
    // missing entry comes back as a null value, so callers need not tell the two cases apart.
    if (!profile.is_object()) return nullptr;
    auto it = profile.find(key);
    return it == profile.end() ? Value(nullptr) : *it;
}

}  // namespace

// Variables are filed under the database session id that start() stores, not under the session
// token. Before a start there is no such id, and the value is dropped without an error.
void SessionContext::set(std::nullptr_t, const std::string& key, const Value& value) {
    if (auto db_id = getDbSessionId()) _backend->set_variable(*db_id, key, value);
}

// Looks up by the same id as set(), so before start() every key reads as null.
Value SessionContext::get(const std::string& key) {
    auto db_id = getDbSessionId();
    if (!db_id) return nullptr;
    return _backend->get_variable(*db_id, key);
}

// Reads the name from the stored record on each call instead of caching it. Login state is not
// checked here; a caller that needs it asks isLoggedIn() as well.
OptionalText SessionContext::getCurrentUser() {
    auto sid = getSessionId();
    if (!sid) return std::nullopt;
    auto record = _backend->get_session(*sid);
    if (!record || !record->is_object()) return std::nullopt;
    auto user = record->find("user_name");
    if (user == record->end() || !user->is_string()) return std::nullopt;
    return user->get<std::string>();
}

Value SessionContext::getCurrentUsersSmallImage() { return profile_entry(getUserProfile(), "sm_img"); }
Value SessionContext::getCurrentUsersLargeImage() { return profile_entry(getUserProfile(), "lg_img"); }
Value SessionContext::getCurrentUsersFirst() { return profile_entry(getUserProfile(), "first"); }

// With this empty list, isPermittedToPerform() finds no match and refuses the action.
SessionContext::FunctionList SessionContext::getCurrentUsersFunctions() { return {}; }

Value SessionContext::getUserProfile() {
    const auto username = getCurrentUser();
    session_context_logger()->debug("getUserProfile: username={}", text_or_none(username));
    const auto functions = getCurrentUsersFunctions();
    std::optional<Value> profile;
    // An empty name counts as no name, so the storage is not asked for it.
    if (username && !username->empty()) profile = _backend->get_user_profile(*username);
    // The bare profile keeps the result an object: a user "ann" without a stored profile gets
    // "username" set to "ann" plus the functions, and the image and first-name getters then find
    // no entry and return null.
    if (!profile) {
        Value bare = Value::object();
        bare["username"] = username ? Value(*username) : Value(nullptr);
        bare["functions"] = functions;
        return bare;
    }
    (*profile)["functions"] = functions;
    // The move is spelled out because returning a dereferenced optional would otherwise copy the
    // whole profile.
    return std::move(*profile);
}

Value SessionContext::updateUserProfile(const OptionalText& first, const OptionalText& middle,
                                        const OptionalText& last, const OptionalText& email,
                                        const OptionalText& street, const OptionalText& city,
                                        const OptionalText& country, const OptionalText& zip_code,
                                        const OptionalText& line2, const OptionalText& sm_img,
                                        const OptionalText& lg_img) {
    if (!isLoggedIn()) throw ValueError("User not logged in");
    // A session without a user name passes the absent name on: the storage refuses it.
    return _backend->update_user_profile(
        getCurrentUser(), ProfileFields{first, middle, last, email, street, city, country, zip_code, line2, sm_img, lg_img});
}

bool SessionContext::isPermittedToPerform(const std::string& action) {
    // This check stands outside the try block: an exception from reading the session record
    // reaches the caller, while one from fetching the function list becomes a refusal.
    if (!isLoggedIn()) return false;
    try {
        const auto functions = getCurrentUsersFunctions();
        return std::find(functions.begin(), functions.end(), action) != functions.end();
    } catch (const std::exception&) {
        // A failing permission hook refuses rather than breaking the guarded call.
        return false;
    }
}

std::unique_ptr<dbtidy::Connection> SessionContext::createSessionDbConnection() {
    // choose() fills both members only when the context builds its own storage from a db_config. A
    // context that was handed a backend has neither and throws here, whatever kind of storage that
    // backend is.
    if (!Connector || !db_config)
        throw RuntimeError("createSessionDbConnection() is only available when using MySQLSessionStorage.");
    return dbtidy::Connection::create(*Connector, *db_config);
}

std::unique_ptr<dbtidy::Connection> SessionContext::_get_connection() {
    // Unlike createSessionDbConnection(), a context without a configuration answers with a null
    // pointer here, which the caller has to test for.
    if (!db_config) return nullptr;
    return createSessionDbConnection();
}

}  // namespace corvane
