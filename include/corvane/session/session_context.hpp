#pragma once
/// \file
/// `corvane::SessionContext`: the session state of one connection, kept in a session storage
/// backend: start and stop, expiry, peer address, login state, session variables, the current
/// user, the profile and permissions.

#include <corvane/dbtidy/connection.hpp>
#include <corvane/session/storage/session_storage_backend.hpp>
#include <corvane/session_services.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// One connection's view of a stored session. The context remembers only which session it
/// serves (the token last started, `getSessionId()`, and the stored record's id,
/// `getDbSessionId()`); login state, expiry, user and variables live in the storage and are
/// asked for at every call, so a login or logout through one context takes effect at once for
/// every context over the same storage.
///
/// Set it on a connection with `set_session_context` to let the protocol's login check and the
/// guards ask it. Operations run on the caller's thread and block it for the storage call; they
/// may be called from several threads at once. Storage errors reach the caller unchanged.
///
/// Operations whose first parameter is `conn` never read it; pass `nullptr`.
class SessionContext : public SessionServices {
public:
    /// The action names a user may perform (see `getCurrentUsersFunctions`).
    using FunctionList = std::vector<std::string>;

    /// Chooses the storage: `storage_backend` when given (shared with the caller; `db_config`
    /// and `use_schema_name` then play no part), else the MySQL storage for `db_config` (any
    /// map, an empty one included) under the cleaned `use_schema_name`, else a fresh
    /// `InMemorySessionStorage`. MySQL storages are shared per configuration and schema within
    /// the process, so all connections of a server share one connection pool.
    explicit SessionContext(std::optional<Value> db_config = std::nullopt, std::string use_schema_name = "brenholt",
                            std::shared_ptr<SessionStorageBackend> storage_backend = nullptr);
    /// A context over `storage_backend` (shared with the caller).
    explicit SessionContext(std::shared_ptr<SessionStorageBackend> storage_backend);

    /// Logs "SessionContext: del" and stops the session; an error of the stop is dropped.
    ~SessionContext() override;

    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    // ---- module-level rules ---------------------------------------------------------------

    /// The schema-name rule: every character but ASCII letters, digits, "_" and "-" is removed;
    /// an empty name, or one left empty, gives "brenholt".
    static std::string _sanitize_schema_name(std::string_view schema_name);
    /// The storage for `db_config` (MySQL, shared per configuration and schema) or, without
    /// one, a new in-memory storage.
    static std::shared_ptr<SessionStorageBackend> _build_default_backend(const std::optional<Value>& db_config,
                                                                         const std::string& use_schema_name);

    // ---- the session record ---------------------------------------------------------------

    /// Attaches the context to the session of `sessionid`, creating or reopening its record.
    /// `expiry` is a local date-time "%Y-%m-%d %H:%M:%S"; none, or a text that is not one,
    /// means the session does not expire. `peer` is the peer text "type:host:port". A session
    /// whose login has expired is logged out before it is reopened, so reopening never
    /// extends an expired login; a logged-in session without expiry (a remembered login)
    /// keeps having none.
    void start(const std::string& sessionid, const OptionalText& expiry, const std::string& peer);
    /// Marks the started session's record closed (nothing before a start).
    void stop() override;
    /// Marks the started session logged in (nothing before a start).
    void login(std::nullptr_t conn = nullptr);
    /// Marks the started session logged out (nothing before a start).
    void loggedOff();
    /// True when the started session's record is logged in and its expiry, if it has one, lies
    /// strictly after the local time now. False before a start.
    bool isLoggedIn() override;
    /// Sets the record's expiry; none removes it.
    void updateExpiry(std::nullptr_t conn, const SessionStorageBackend::Expiry& expiry);
    void updateUsername(std::nullptr_t conn, const std::string& username);
    void updateIPaddress(std::nullptr_t conn, const OptionalText& peer_host_type, const OptionalText& peer_host,
                         const OptionalText& peer_port);
    /// Marks the started session's record open again.
    void openConnection(std::nullptr_t conn = nullptr);

    // ---- one-time tokens and identifiers ---------------------------------------------------

    /// A new one-time session token from the storage.
    std::string generateSessionId();
    /// Consumes `new_sessionid`: true once for an issued, unused token. A token that is not
    /// 64 characters long is refused without asking the storage.
    bool validateNewSessionId(const std::string& new_sessionid);
    /// The token last started on this context; none before the first start.
    OptionalText getSessionId() const;
    /// The record id the storage gave for that token; none before the first start.
    OptionalText getDbSessionId() const;

    // ---- session variables ------------------------------------------------------------------

    /// Stores a variable of the started session (nothing before a start).
    void set(std::nullptr_t conn, const std::string& key, const Value& value);
    /// A variable of the started session; none when it was never set or before a start.
    Value get(const std::string& key);

    // ---- current user, profile and permissions -----------------------------------------------

    /// The user name of the started session's record, logged in or not; none before a start,
    /// without a record or without a user.
    OptionalText getCurrentUser();
    /// Entries "sm_img", "lg_img" and "first" of `getUserProfile()`; none when missing.
    Value getCurrentUsersSmallImage();
    Value getCurrentUsersLargeImage();
    Value getCurrentUsersFirst();
    /// The actions the current user may perform. Empty here: derive from SessionContext and
    /// override it to grant actions; `getUserProfile` and `isPermittedToPerform` use it.
    virtual FunctionList getCurrentUsersFunctions();
    /// The current user's profile with "functions" added at its end, or, without a user or a
    /// profile, the map {"username": user or none, "functions": [...]}. The login state is not
    /// consulted.
    virtual Value getUserProfile();
    /// Overwrites the current user's profile (none clears a field) and returns the storage's
    /// ProfileUpdateResult. Throws `ValueError` "User not logged in" when not logged in.
    Value updateUserProfile(const OptionalText& first, const OptionalText& middle, const OptionalText& last,
                            const OptionalText& email, const OptionalText& street, const OptionalText& city,
                            const OptionalText& country, const OptionalText& zip_code, const OptionalText& line2,
                            const OptionalText& sm_img, const OptionalText& lg_img);
    /// True when logged in and `action` is one of `getCurrentUsersFunctions()`; an error of
    /// that list counts as false.
    bool isPermittedToPerform(const std::string& action) override;

    // ---- raw database access ----------------------------------------------------------------

    /// A new connection to the MySQL server of `db_config` (not from the storage's pool; the
    /// caller owns it). Throws `RuntimeError` when the context has no MySQL storage of its own.
    std::unique_ptr<dbtidy::Connection> createSessionDbConnection();
    /// `createSessionDbConnection()`, or null when the context has no `db_config`.
    std::unique_ptr<dbtidy::Connection> _get_connection();

    // ---- fixed at construction -------------------------------------------------------------

    /// The storage every operation calls; never replaced.
    const std::shared_ptr<SessionStorageBackend> _backend;
    /// The schema name: cleaned when the context built its own storage, as given otherwise.
    const std::string use_schema_name;
    /// The MySQL settings given; none when a backend was passed in or none was given.
    const std::optional<Value> db_config;
    /// "mysqlconnector" when the context built a MySQL storage of its own; none otherwise.
    const OptionalText Connector;

private:
    /// What the constructor chose: the storage and the settings it keeps.
    struct Choice {
        std::shared_ptr<SessionStorageBackend> backend;
        std::string schema;
        std::optional<Value> db_config;
        OptionalText connector;
    };
    static Choice choose(std::optional<Value> db_config, std::string schema,
                         std::shared_ptr<SessionStorageBackend> backend);
    explicit SessionContext(Choice choice);

    /// The expiry `start` reopens the record with: none for a remembered login, else
    /// `requested`. Logs an expired login out first.
    SessionStorageBackend::Expiry expiry_on_reopening(const std::string& sessionid,
                                                      SessionStorageBackend::Expiry requested);

    // Written by `start` only; the lock keeps readers on other threads from seeing a torn
    // value, and `start_mutex_` lets one start finish before the next begins.
    mutable std::mutex ids_mutex_;
    std::mutex start_mutex_;
    OptionalText SessionId;
    OptionalText DbSessionId;
};

}  // namespace corvane
