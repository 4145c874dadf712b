#include <corvane/session/user_store.hpp>

#include "session/simple_host/unicode_lower.hpp"
#include "session/storage/quoted_literal.hpp"

#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>
#include <corvane/session/storage/records.hpp>

#include <initializer_list>
#include <string_view>

namespace corvane {
namespace {

// Named fields may not stand in for an operation's own parameters.
void refuse_parameter_names(const NamedFields& fields, const char* operation,
                            std::initializer_list<std::string_view> parameters) {
    // Callers run this before they touch the store, so a refused name leaves it unchanged.
    for (const auto& [name, value] : fields)
        for (std::string_view parameter : parameters)
            if (name == parameter)
                throw TypeError(std::string(operation) + "() got multiple values for argument '" +
                                std::string(parameter) + "'");
}

UserStoreRecord make_record(const std::string& username, std::string password_hash, const std::string& email,
                            const std::string& first, const std::string& middle, const std::string& last,
                            const NamedFields& extra) {
    std::string fullname = full_name(first, middle, last);
    UserStoreRecord record = Value::object();
    record["username"] = username;
    record["password"] = std::move(password_hash);
    record["email"] = email;
    record["fullname"] = fullname.empty() ? username : fullname;
    record["first"] = first;
    record["middle"] = middle;
    record["last"] = last;
    // Extra fields are written last, so one that shares a name with a computed field such as
    // "fullname" replaces it.
    for (const auto& [name, value] : extra) record[name] = value;
    return record;
}

}  // namespace

// Stores without asking whether the name or e-mail is taken: an existing record of that name is
// replaced whole, and an e-mail already indexed now leads to this user. `add_new_user` is the
// variant that refuses both cases.
void UserStore::add_user(const std::string& username, const std::string& plain_password, const std::string& email,
                         const std::string& first, const std::string& middle, const std::string& last,
                         const NamedFields& extra) {
    refuse_parameter_names(extra, "add_user", {"username", "plain_password", "email", "first", "middle", "last"});
    std::string email_key = detail::unicode_lower(email);
    // The costly part before the lock.
    UserStoreRecord record = make_record(username, hash_password(plain_password), email, first, middle, last, extra);
    std::lock_guard lock(_lock);
    store_record(username, std::move(record), email_key);
}

void UserStore::add_new_user(const std::string& username, const std::string& plain_password, const std::string& email,
                             const std::string& first, const std::string& middle, const std::string& last) {
    {
        // Refuses at once what is already taken, before paying for the hash.
        std::lock_guard lock(_lock);
        refuse_taken(username, detail::unicode_lower(username), detail::unicode_lower(email));
    }
    add_new_hashed_user(username, hash_password(plain_password), email, first, middle, last);
}

void UserStore::add_new_hashed_user(const std::string& username, const std::string& password_hash,
                                    const std::string& email, const std::string& first, const std::string& middle,
                                    const std::string& last) {
    std::string username_key = detail::unicode_lower(username), email_key = detail::unicode_lower(email);
    UserStoreRecord record = make_record(username, password_hash, email, first, middle, last, {});
    std::lock_guard lock(_lock);
    refuse_taken(username, username_key, email_key);  // again: another registration may have come in meanwhile
    store_record(username, std::move(record), email_key);
}

void UserStore::refuse_taken(const std::string& username, const std::string& username_key,
                             const std::string& email_key) const {
    // A user name that is another user's e-mail would shadow that user's login by e-mail.
    if (_users.count(username) || indexed_user(username_key)) throw LookupError("User already exists");
    if (_email_index.count(email_key)) throw LookupError("Email already registered");
}

// The caller holds the lock. The record goes in before the index entry, so an index entry never
// names a user without a record.
void UserStore::store_record(const std::string& username, UserStoreRecord record, const std::string& email_key) {
    _users[username] = std::move(record);
    index_email(email_key, username);
}

// An e-mail that is already indexed keeps its old order number and only changes its user. The
// counter moves on only for a new key, so numbers are unique and a lower one means an older entry.
void UserStore::index_email(const std::string& email_key, const std::string& username) {
    auto [it, added] = _email_index.try_emplace(email_key, IndexEntry{username, next_index_order_});
    if (added) ++next_index_order_;
    else it->second.username = username;
}

// An entry with an empty username counts as not found here, while `email_exists` looks at the key
// alone. The pointer leads into the index, so use it only while the lock is held.
const std::string* UserStore::indexed_user(const std::string& email_key) const {
    auto it = _email_index.find(email_key);
    if (it == _email_index.end() || it->second.username.empty()) return nullptr;
    return &it->second.username;
}

std::optional<UserStoreRecord> UserStore::get_by_username_or_email(const std::string& identifier) const {
    std::string email_key = detail::unicode_lower(identifier);
    std::lock_guard lock(_lock);
    // The exact username wins over an e-mail match, so an identifier that is one user's name and
    // another's e-mail finds the former.
    if (auto it = _users.find(identifier); it != _users.end()) return it->second;
    if (const std::string* username = indexed_user(email_key)) return _users.at(*username);
    return std::nullopt;
}

std::optional<UserStoreRecord> UserStore::get_by_reset_code(const std::string& code) const {
    std::lock_guard lock(_lock);
    auto it = _reset_codes.find(code);
    if (it == _reset_codes.end() || it->second.empty()) return std::nullopt;
    return _users.at(it->second);
}

void UserStore::set_reset_code(const std::string& email, const std::string& code) {
    std::string email_key = detail::unicode_lower(email);
    std::lock_guard lock(_lock);
    const std::string* found = indexed_user(email_key);
    if (!found) return;
    std::string username = *found;
    // Drops the user's earlier codes first, so only the newest one works.
    std::erase_if(_reset_codes, [&](const auto& entry) { return entry.second == username; });
    _reset_codes[code] = std::move(username);
}

// Takes a finished hash, unlike `add_user`, which hashes the plain password itself. An unknown
// code is ignored silently.
void UserStore::update_password(const std::string& reset_code, const std::string& hashed_password) {
    std::lock_guard lock(_lock);
    auto node = _reset_codes.extract(reset_code);  // the code is used up, whatever follows
    if (node.empty() || node.mapped().empty()) return;
    _users.at(node.mapped())["password"] = hashed_password;
}

void UserStore::update_profile(const std::string& username, const NamedFields& fields) {
    refuse_parameter_names(fields, "update_profile", {"username"});
    std::optional<std::string> new_email_key;
    for (const auto& [name, value] : fields) {
        if (name != "email") continue;
        if (!value.is_string()) throw TypeError("update_profile() argument 'email' must be str");
        new_email_key = detail::unicode_lower(value.get<std::string>());
    }
    std::lock_guard lock(_lock);
    auto user = _users.find(username);
    if (user == _users.end()) throw LookupError("User " + detail::quoted_literal(username) + " not found");
    // Taking over another user's index entry would hand that user's login by e-mail and
    // reset mails to this one.
    const std::string* holder = new_email_key ? indexed_user(*new_email_key) : nullptr;
    if (holder && *holder != username) throw LookupError("Email already registered");
    for (const auto& [name, value] : fields) user->second[name] = value;
    if (!new_email_key) return;
    // The user's oldest index entry gives way to the new e-mail; later ones stay.
    auto oldest = _email_index.end();
    for (auto it = _email_index.begin(); it != _email_index.end(); ++it)
        if (it->second.username == username && (oldest == _email_index.end() || it->second.order < oldest->second.order))
            oldest = it;
    if (oldest != _email_index.end() && !oldest->first.empty()) _email_index.erase(oldest);
    index_email(*new_email_key, username);
}

bool UserStore::username_exists(const std::string& username) const {
    std::lock_guard lock(_lock);
    return _users.count(username) > 0;
}

bool UserStore::email_exists(const std::string& email) const {
    std::string email_key = detail::unicode_lower(email);
    std::lock_guard lock(_lock);
    return _email_index.count(email_key) > 0;
}

}  // namespace corvane
