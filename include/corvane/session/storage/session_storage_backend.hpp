#pragma once
/// \file
/// `corvane::SessionStorageBackend`: where the session context and the session host keep
/// one-time tokens, sessions, session variables and users.

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/session/storage/records.hpp>
#include <corvane/value.hpp>

#include <optional>
#include <string>

namespace corvane {

/// The session storage interface. Every operation is synchronous and may be called from any
/// thread; implementations are thread-safe. Records are described in records.hpp.
class SessionStorageBackend {
public:
    using Expiry = std::optional<dbtidy::DateTime>;

    virtual ~SessionStorageBackend() = default;

    /// A new one-time session token.
    virtual std::string generate_session_id() = 0;
    /// True exactly once for an issued token (which is consumed now), else false.
    virtual bool consume_session_id(const std::string& session_id) = 0;

    /// Starts the session of `session_id`, or reopens it (new expiry and peer, open again,
    /// login state kept). Returns the session record's id as decimal text (the db_session_id
    /// of its variables). No expiry means the session never expires.
    virtual std::string start_session(const std::string& session_id, const Expiry& expiry,
                                      const OptionalText& peer_host, const OptionalText& peer_host_type,
                                      const OptionalText& peer_port) = 0;
    virtual void update_expiry(const std::string& session_id, const Expiry& expiry) = 0;
    virtual void update_username(const std::string& session_id, const std::string& username) = 0;
    virtual void update_ip_address(const std::string& session_id, const OptionalText& host_type,
                                   const OptionalText& host, const OptionalText& port) = 0;
    virtual void mark_logged_in(const std::string& session_id) = 0;
    virtual void mark_logged_out(const std::string& session_id) = 0;
    virtual void mark_opened(const std::string& session_id) = 0;
    virtual void mark_closed(const std::string& session_id) = 0;
    /// The SessionRecord of `session_id`, or nothing when it has none.
    virtual std::optional<Value> get_session(const std::string& session_id) = 0;

    /// Stores a session variable: none, truth values, numbers, text, bytes, lists and maps.
    virtual void set_variable(const std::string& db_session_id, const std::string& key,
                              const Value& value) = 0;
    /// The variable's value; none when it was never set.
    virtual Value get_variable(const std::string& db_session_id, const std::string& key) = 0;

    /// Whether the account operations below are offered to the session host.
    virtual bool supports_user_management() = 0;

    /// The UserRecord of the user with that user name, else of the one with that e-mail.
    virtual std::optional<Value> get_user_by_username_or_email(const std::string& username_or_email) = 0;
    /// The UserRecord (with reset_password_request_code) of the user holding `reset_code`.
    virtual std::optional<Value> get_user_by_reset_code(const std::string& reset_code) = 0;
    /// Registers a user (with an address when street, city or country is given); returns the
    /// new user's id as decimal text. `hashed_password` is a bcrypt hash, never a password.
    virtual std::string create_user(const std::string& username, const std::string& hashed_password,
                                    const std::string& email, const OptionalText& first = {},
                                    const OptionalText& middle = {}, const OptionalText& last = {},
                                    const OptionalText& street = {}, const OptionalText& city = {},
                                    const OptionalText& country = {}) = 0;
    virtual void update_user_password_by_reset_code(const std::string& reset_code,
                                                    const std::string& hashed_password) = 0;
    virtual void set_user_reset_code(const std::string& email, const std::string& reset_code) = 0;

    /// The UserProfile of `username`, or nothing when no user has that name.
    virtual std::optional<Value> get_user_profile(const std::string& username) = 0;
    /// Overwrites every profile field (a missing one clears it); throws `LookupError` for an
    /// unknown user and `TypeError` when the user name is absent. Returns the
    /// ProfileUpdateResult.
    virtual Value update_user_profile(const OptionalText& username, const ProfileFields& fields) = 0;
};

}  // namespace corvane
