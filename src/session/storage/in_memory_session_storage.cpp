#include <corvane/session/storage/in_memory_session_storage.hpp>

#include "session/host/text_argument.hpp"
#include "session/storage/quoted_literal.hpp"
#include "session/storage/session_token.hpp"
#include "session/storage/stored_value.hpp"

#include <corvane/errors.hpp>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace corvane {

namespace {

// Only an absent text becomes null; an empty one stays an empty string.
Value text_or_none(const OptionalText& t) { return t ? Value(*t) : Value(nullptr); }
Value time_or_none(const SessionStorageBackend::Expiry& t) { return t ? Value(t->iso()) : Value(nullptr); }
bool non_empty(const OptionalText& t) { return t && !t->empty(); }
std::string now_text() {
    auto now = dbtidy::DateTime::now_local();
    now.microsecond = 0;  // as a DATETIME column keeps it
    return now.iso();
}

// The columns that `user_record` copies out. The rest of a row, such as "create_time" and
// "active", stays behind, and the reset code is added only on request.
const char* const user_keys[] = {"address_id", "email", "first", "fullname", "id", "last",
                                 "lg_img", "middle", "password", "sm_img", "username"};

}  // namespace

// One mutex guards every member. `session` and `user_where` expect the caller to hold it, while
// `change_session` takes it itself and so must not be called with it held, since the mutex is not
// recursive.
struct InMemorySessionStorage::State {
    std::mutex mutex;
    // Tokens issued and not yet consumed.
    std::set<std::string> tokens;
    std::map<std::string, Value> sessions;  // by token: the SessionRecord
    std::int64_t next_session_id = 1;
    // Keyed by session id and variable name. Nothing checks that the session exists.
    std::map<std::pair<std::string, std::string>, std::string> variables;  // stored text
    std::vector<Value> users;      // full user rows (all columns)
    // By the number that a user row holds in "address_id".
    std::map<std::int64_t, Value> addresses;
    std::int64_t next_user_id = 1, next_address_id = 1;

    // Gives a pointer into the map, to be used only under the lock, or null for an unknown token.
    Value* session(const std::string& token) {
        auto it = sessions.find(token);
        return it == sessions.end() ? nullptr : &it->second;
    }
    template <class F>
    void change_session(const std::string& token, F&& f) {
        // An unknown token is ignored: nothing is created and no error is raised.
        std::lock_guard lock(mutex);
        if (Value* s = session(token)) {
            f(*s);
            (*s)["update_time"] = now_text();
        }
    }
    // Scans the rows and compares exactly, so letter case matters. Null columns never match, which
    // keeps users without a reset code out of a search by code. The pointer leads into the vector
    // and is invalid after the next `push_back`.
    Value* user_where(const char* column, const std::string& value) {
        for (auto& u : users)
            if (u[column].is_string() && u[column].get<std::string>() == value) return &u;
        return nullptr;
    }
    // The lookup by reset code asks for the code to be included; the lookup by name or e-mail
    // leaves it out.
    static Value user_record(const Value& row, bool with_reset_code) {
        Value out = Value::object();
        for (const char* key : user_keys) {
            out[key] = row[key];
            if (with_reset_code && std::string_view(key) == "password")
                out["reset_password_request_code"] = row["reset_password_request_code"];
        }
        return out;
    }
};

InMemorySessionStorage::InMemorySessionStorage() : state_(std::make_unique<State>()) {}
// Defined here because `State` has to be a complete type where the `unique_ptr` deletes it.
InMemorySessionStorage::~InMemorySessionStorage() = default;

std::string InMemorySessionStorage::generate_session_id() {
    std::string token = detail::new_session_token();
    std::lock_guard lock(state_->mutex);
    state_->tokens.insert(token);
    return token;
}

bool InMemorySessionStorage::consume_session_id(const std::string& session_id) {
    // A text that is not 64 characters long is turned away without taking the lock.
    if (session_id.size() != 64) return false;
    std::lock_guard lock(state_->mutex);
    // Looking up and erasing are one step, so of two callers with the same token only one gets
    // true.
    return state_->tokens.erase(session_id) != 0;
}

// A known token reopens its session: the id, the user name and the login flag stay, while expiry
// and peer data are overwritten and the closed flag is cleared. An unknown token gets a new row
// with the next id. The token set is not consulted here, so consuming the token first is up to the
// caller.
std::string InMemorySessionStorage::start_session(const std::string& session_id, const Expiry& expiry,
                                                  const OptionalText& peer_host, const OptionalText& peer_host_type,
                                                  const OptionalText& peer_port) {
    std::lock_guard lock(state_->mutex);
    if (Value* s = state_->session(session_id)) {
        (*s)["expiry_time"] = time_or_none(expiry);
        (*s)["host"] = text_or_none(peer_host);
        (*s)["host_type"] = text_or_none(peer_host_type);
        (*s)["port"] = text_or_none(peer_port);
        (*s)["is_closed"] = 0;
        (*s)["update_time"] = now_text();
        return std::to_string((*s)["id"].get<std::int64_t>());
    }
    std::int64_t id = state_->next_session_id++;
    Value record = Value::object();
    record["cookie_id"] = session_id;
    record["expiry_time"] = time_or_none(expiry);
    record["host"] = text_or_none(peer_host);
    record["host_type"] = text_or_none(peer_host_type);
    record["id"] = id;
    record["is_closed"] = 0;
    record["is_loggedIn"] = 0;
    record["port"] = text_or_none(peer_port);
    // Stays null until the session is first changed or reopened.
    record["update_time"] = nullptr;
    record["user_name"] = nullptr;
    state_->sessions[session_id] = std::move(record);
    return std::to_string(id);
}

void InMemorySessionStorage::update_expiry(const std::string& session_id, const Expiry& expiry) {
    state_->change_session(session_id, [&](Value& s) { s["expiry_time"] = time_or_none(expiry); });
}
void InMemorySessionStorage::update_username(const std::string& session_id, const std::string& username) {
    state_->change_session(session_id, [&](Value& s) { s["user_name"] = username; });
}
void InMemorySessionStorage::update_ip_address(const std::string& session_id, const OptionalText& host_type,
                                               const OptionalText& host, const OptionalText& port) {
    state_->change_session(session_id, [&](Value& s) {
        s["host_type"] = text_or_none(host_type);
        s["host"] = text_or_none(host);
        s["port"] = text_or_none(port);
    });
}
void InMemorySessionStorage::mark_logged_in(const std::string& id) {
    state_->change_session(id, [](Value& s) { s["is_loggedIn"] = 1; });
}
void InMemorySessionStorage::mark_logged_out(const std::string& id) {
    state_->change_session(id, [](Value& s) { s["is_loggedIn"] = 0; });
}
void InMemorySessionStorage::mark_opened(const std::string& id) {
    state_->change_session(id, [](Value& s) { s["is_closed"] = 0; });
}
void InMemorySessionStorage::mark_closed(const std::string& id) {
    state_->change_session(id, [](Value& s) { s["is_closed"] = 1; });
}

std::optional<Value> InMemorySessionStorage::get_session(const std::string& session_id) {
    std::lock_guard lock(state_->mutex);
    if (Value* s = state_->session(session_id)) return *s;
    return std::nullopt;
}

void InMemorySessionStorage::set_variable(const std::string& db_session_id, const std::string& key,
                                          const Value& value) {
    // Encoded before the lock, so other callers don't wait for it and a failure leaves the old
    // value in place.
    std::string stored = detail::encode_variable(value);
    std::lock_guard lock(state_->mutex);
    state_->variables[{db_session_id, key}] = std::move(stored);
}

Value InMemorySessionStorage::get_variable(const std::string& db_session_id, const std::string& key) {
    std::string stored;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->variables.find({db_session_id, key});
        // A variable that was never set reads as null, not as an error.
        if (it == state_->variables.end()) return nullptr;
        // The text is copied out so that decoding can run after the lock is released.
        stored = it->second;
    }
    return detail::decode_variable(stored);
}

bool InMemorySessionStorage::supports_user_management() { return false; }

std::optional<Value> InMemorySessionStorage::get_user_by_username_or_email(const std::string& username_or_email) {
    std::lock_guard lock(state_->mutex);
    // A username match takes precedence; the e-mail is tried only when there is none.
    Value* u = state_->user_where("username", username_or_email);
    if (!u) u = state_->user_where("email", username_or_email);
    if (!u) return std::nullopt;
    return State::user_record(*u, false);
}

std::optional<Value> InMemorySessionStorage::get_user_by_reset_code(const std::string& reset_code) {
    std::lock_guard lock(state_->mutex);
    Value* u = state_->user_where("reset_password_request_code", reset_code);
    if (!u) return std::nullopt;
    return State::user_record(*u, true);
}

std::string InMemorySessionStorage::create_user(const std::string& username, const std::string& hashed_password,
                                                const std::string& email, const OptionalText& first,
                                                const OptionalText& middle, const OptionalText& last,
                                                const OptionalText& street, const OptionalText& city,
                                                const OptionalText& country) {
    // Held from the duplicate check to the insertion, so two calls with the same name cannot both
    // pass the check.
    std::lock_guard lock(state_->mutex);
    // The unique keys of the user table.
    if (state_->user_where("username", username) || state_->user_where("email", email))
        throw LookupError("Duplicate entry for key 'uq_username' or 'uq_email'");
    Value address_id = nullptr;
    // An address row is made only if at least one of the three texts is non-empty. With street ""
    // and city "Rome" the row keeps both as given; with all three empty or absent, "address_id"
    // stays null.
    if (non_empty(street) || non_empty(city) || non_empty(country)) {
        std::int64_t aid = state_->next_address_id++;
        state_->addresses[aid] = Value{{"street", text_or_none(street)}, {"city", text_or_none(city)},
                                       {"country", text_or_none(country)}, {"zip", nullptr}, {"line2", nullptr}};
        address_id = aid;
    }
    // Taken after the duplicate check, so a refused call uses up no id.
    std::int64_t id = state_->next_user_id++;
    Value row = Value::object();
    row["address_id"] = address_id;
    row["email"] = email;
    row["first"] = text_or_none(first);
    row["fullname"] = full_name(first, middle, last);
    row["id"] = id;
    row["last"] = text_or_none(last);
    row["lg_img"] = nullptr;
    row["middle"] = text_or_none(middle);
    row["password"] = hashed_password;
    row["sm_img"] = nullptr;
    row["username"] = username;
    // Columns without a value are still set, to null, because `user_record` reads the row as const
    // and expects every key it asks for to be there.
    row["reset_password_request_code"] = nullptr;
    row["create_time"] = now_text();
    row["active"] = 1;
    row["expiry_time"] = nullptr;
    row["signature"] = nullptr;
    state_->users.push_back(std::move(row));
    return std::to_string(id);
}

// Clears the code along with setting the password, so a code works once. A code that matches no
// row changes nothing and raises no error.
void InMemorySessionStorage::update_user_password_by_reset_code(const std::string& reset_code,
                                                                const std::string& hashed_password) {
    std::lock_guard lock(state_->mutex);
    for (auto& u : state_->users)
        if (u["reset_password_request_code"] == reset_code) {
            u["password"] = hashed_password;
            u["reset_password_request_code"] = nullptr;
        }
}

// A new code overwrites the earlier one; an unknown e-mail is ignored.
void InMemorySessionStorage::set_user_reset_code(const std::string& email, const std::string& reset_code) {
    std::lock_guard lock(state_->mutex);
    for (auto& u : state_->users)
        if (u["email"] == email) u["reset_password_request_code"] = reset_code;
}

std::optional<Value> InMemorySessionStorage::get_user_profile(const std::string& username) {
    std::lock_guard lock(state_->mutex);
    Value* u = state_->user_where("username", username);
    if (!u) return std::nullopt;
    // Stays an empty object for a user without an address, and `from_address` then yields null for
    // all five address fields.
    Value address = Value::object();
    if (u->at("address_id").is_number()) address = state_->addresses[u->at("address_id").get<std::int64_t>()];
    auto from_address = [&](const char* key) { return address.contains(key) ? address[key] : Value(nullptr); };
    Value p = Value::object();
    p["id"] = (*u)["id"];
    p["username"] = username;
    for (const char* key : {"email", "fullname", "first", "middle", "last"}) p[key] = (*u)[key];
    for (const char* key : {"street", "city", "country", "zip", "line2"}) p[key] = from_address(key);
    // The password and the reset code are not among the copied columns.
    for (const char* key : {"create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"}) p[key] = (*u)[key];
    return p;
}

Value InMemorySessionStorage::update_user_profile(const OptionalText& absent_or_name, const ProfileFields& f) {
    const std::string& username = detail::text_argument(absent_or_name, "username");
    std::lock_guard lock(state_->mutex);
    Value* u = state_->user_where("username", username);
    if (!u) throw LookupError("User " + detail::quoted_literal(username) + " not found");
    Value address{{"street", text_or_none(f.street)}, {"city", text_or_none(f.city)},
                  {"country", text_or_none(f.country)}, {"zip", text_or_none(f.zip_code)},
                  {"line2", text_or_none(f.line2)}};
    if ((*u)["address_id"].is_number()) {
        state_->addresses[(*u)["address_id"].get<std::int64_t>()] = address;
    } else if (non_empty(f.street) || non_empty(f.city) || non_empty(f.country)) {
        std::int64_t aid = state_->next_address_id++;
        state_->addresses[aid] = address;
        (*u)["address_id"] = aid;
    }
    (*u)["email"] = text_or_none(f.email);
    (*u)["first"] = text_or_none(f.first);
    (*u)["middle"] = text_or_none(f.middle);
    (*u)["last"] = text_or_none(f.last);
    (*u)["fullname"] = full_name(f.first, f.middle, f.last);
    (*u)["lg_img"] = text_or_none(f.lg_img);
    (*u)["sm_img"] = text_or_none(f.sm_img);
    return profile_update_result(username, f);
}

}  // namespace corvane
