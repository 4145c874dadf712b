#pragma once
/// \file
/// `corvane::UserStore`: the thread-safe in-memory user store of `SimpleSessionHost`.

#include <corvane/value.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

/// One user of the store: a map with the fields username, password (the bcrypt hash),
/// email, fullname, first, middle, last, then any further fields in the order they were
/// written. The store hands out copies only.
using UserStoreRecord = Value;

/// Named fields in the caller's order: (field name, value).
using NamedFields = std::vector<std::pair<std::string, Value>>;

/// Users with bcrypt-hashed passwords, an index from lower-cased e-mail to user name, and the
/// outstanding password-reset codes (at most one per user, valid until used or replaced).
/// User names compare exactly; e-mails through their Unicode lower-case form. Every
/// operation is atomic: it holds the store's lock for its whole body, except the bcrypt
/// hashing, which runs before the lock is taken so that it never holds up other callers.
/// Nothing removes a user.
class UserStore {
public:
    UserStore() = default;
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    /// Stores a user, replacing any record of that user name whole, and indexes its e-mail
    /// (an e-mail indexed before, for this or another user, keeps pointing where the latest
    /// write put it). The full name is the non-empty parts of first, middle and last joined
    /// by one blank, else the user name. `extra` fields come last; an extra "password" or
    /// "fullname" replaces that field. Checks nothing for being taken: see `add_new_user`.
    void add_user(const std::string& username, const std::string& plain_password, const std::string& email,
                  const std::string& first = "", const std::string& middle = "", const std::string& last = "",
                  const NamedFields& extra = {});

    /// `add_user` for a registration: refuses, atomically with the addition, a user name that
    /// is taken or is another user's e-mail (LookupError "User already exists") and an e-mail
    /// that is indexed (LookupError "Email already registered"), so two registrations can
    /// never both take a name.
    void add_new_user(const std::string& username, const std::string& plain_password, const std::string& email,
                      const std::string& first = "", const std::string& middle = "", const std::string& last = "");
    /// `add_new_user` with the bcrypt hash of the password made by the caller.
    void add_new_hashed_user(const std::string& username, const std::string& password_hash, const std::string& email,
                             const std::string& first = "", const std::string& middle = "",
                             const std::string& last = "");

    /// The user of that name, else the user whose e-mail (any case) it is; none when neither.
    std::optional<UserStoreRecord> get_by_username_or_email(const std::string& identifier) const;
    /// The user holding the reset code; the code stays valid.
    std::optional<UserStoreRecord> get_by_reset_code(const std::string& code) const;
    /// Makes `code` the only reset code of the user indexed under `email` (any case);
    /// nothing when no user is.
    void set_reset_code(const std::string& email, const std::string& code);
    /// Consumes `reset_code` and sets its user's password to `hashed_password` (a bcrypt
    /// hash made by the caller). An unknown code changes nothing.
    void update_password(const std::string& reset_code, const std::string& hashed_password);
    /// Writes `fields` into the user's record (present ones in place, new ones appended);
    /// a new "email" moves the user's oldest index entry to the new e-mail. Throws
    /// LookupError "User 'name' not found" for an unknown user, and LookupError "Email
    /// already registered" for an e-mail indexed for another user; either changes nothing.
    void update_profile(const std::string& username, const NamedFields& fields);

    bool username_exists(const std::string& username) const;
    /// Whether the e-mail (any case) is indexed, also when its record has moved on.
    bool email_exists(const std::string& email) const;

private:
    struct IndexEntry {
        std::string username;
        std::uint64_t order;  // insertion order; a value overwritten in place keeps it
    };

    /// Throws the LookupError of a registration that would take a name or e-mail (the keys
    /// are lower-cased).
    void refuse_taken(const std::string& username, const std::string& username_key,
                      const std::string& email_key) const;
    void store_record(const std::string& username, UserStoreRecord record, const std::string& email_key);
    void index_email(const std::string& email_key, const std::string& username);
    const std::string* indexed_user(const std::string& email_key) const;

    mutable std::recursive_mutex _lock;
    std::unordered_map<std::string, UserStoreRecord> _users;
    std::unordered_map<std::string, IndexEntry> _email_index;
    std::unordered_map<std::string, std::string> _reset_codes;
    std::uint64_t next_index_order_ = 0;
};

}  // namespace corvane
