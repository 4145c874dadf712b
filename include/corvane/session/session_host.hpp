#pragma once
/// \file
/// `corvane::SessionHost`: the mixin that gives every connection a session and the browser
/// calls "SessionHost.<name>" for session tokens, login, logout, login status, registration,
/// profiles and password reset by mail.
///
///     class App : public corvane::WebSocketRPCServerProtocol, public corvane::SessionHost {
///     public:
///         App() : SessionHost({.db_config = my_db_config()}) {}   // or no constructor: in memory
///     };
///     CORVANE_CLASS(App);
///
/// Each connection object builds its own `SessionContext` (over MySQL when `db_config` is
/// given, over the storage passed as `storage_backend`, else over a fresh in-memory storage)
/// and hands it to its protocol as the connection's session when its calls are registered, so
/// login checks and the session stop at close use it.
///
/// The calls run on the shared worker threads. The calls of one connection that use its
/// session are serialised: one of them runs at a time, and those waiting for their turn
/// wait in the thread pool's queue, not on a thread.

#include <corvane/session/session_results.hpp>
#include <corvane/session/storage/session_storage_backend.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class SessionContext;
class WebSocketRPCServerProtocol;

/// The constructor arguments of `SessionHost`, for passing them by name.
struct SessionHostOptions {
    /// MySQL connection settings (see `dbtidy::Connection`); none: in-memory storage.
    std::optional<Value> db_config{};
    /// The MySQL schema of the session tables (after the schema-name rule).
    std::string use_schema_name = "brenholt";
    /// A storage to use instead of building one; `db_config` and `use_schema_name` are then
    /// not used.
    std::shared_ptr<SessionStorageBackend> storage_backend{};
};

class SessionHost {
public:
    /// The calls marked on this class run one at a time per connection (see marks.hpp).
    using corvane_one_call_at_a_time = SessionHost;

    /// Builds the connection's `SessionContext`: over `storage_backend` when given, else over
    /// MySQL when `db_config` is given, else over a new in-memory storage. Throws what
    /// building the storage throws.
    explicit SessionHost(SessionHostOptions options = {});
    SessionHost(std::optional<Value> db_config, std::string use_schema_name = "brenholt",
                std::shared_ptr<SessionStorageBackend> storage_backend = nullptr);
    virtual ~SessionHost();
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // ---- settings -------------------------------------------------------------------------

    /// Connector name of the MySQL storage (not read by the host itself).
    std::string Connector = "mysqlconnector";
    /// The `db_config` the session storage was built from; none for a passed-in storage.
    std::optional<Value> session_server_db_config{};
    /// SMTP login, host and port of password-reset mails (see `set_email_config`).
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    std::optional<std::string> server{};
    int port = 587;
    /// Sender address of password-reset mails.
    std::optional<std::string> reset_password_email{};
    /// The site address that "/resetpassword?code=" follows in reset links, without a
    /// trailing slash. Empty until configured: reset links then carry no site address.
    std::string domain_name{};
    /// The session variable that marks a session whose token passed the login's token gate.
    std::string _TOKEN_VALIDATED_KEY = "_corvane_token_validated";

    /// The connection's session.
    std::shared_ptr<corvane::SessionContext> SessionContext;

    /// Fills the mail settings: each one from its argument when given and not empty, else
    /// from CORVANE_EMAIL_USER, CORVANE_EMAIL_PASSWORD, CORVANE_EMAIL_SERVER,
    /// CORVANE_EMAIL_PORT, CORVANE_RESET_PASSWORD_EMAIL, CORVANE_DOMAIN_NAME when set and not
    /// empty, else it keeps its value. Logs a warning when user, password or server is still
    /// unset or empty. Throws ValueError for a CORVANE_EMAIL_PORT that is not a decimal number.
    void set_email_config(std::optional<std::string> user = std::nullopt,
                          std::optional<std::string> password = std::nullopt,
                          std::optional<std::string> server = std::nullopt, std::optional<int> port = std::nullopt,
                          std::optional<std::string> reset_password_email = std::nullopt,
                          std::optional<std::string> domain_name = std::nullopt);

    // ---- hooks a derived class may override -----------------------------------------------

    /// The custom login check, used when the storage offers no user management. Answers
    /// false: nobody logs in until a derived class overrides it.
    virtual bool _authenticate_user(const std::string& username, const std::string& password);
    /// Whether the storage offers user accounts (login against stored accounts,
    /// registration, password reset).
    virtual bool _has_user_management();
    /// The storage of the connection's session.
    virtual std::shared_ptr<SessionStorageBackend> _get_backend();
    /// Fills "isCompanyCreated" of the login status; false.
    virtual bool isCompanyCreated();

    // ---- browser calls --------------------------------------------------------------------
    // Registered as "SessionHost.<name>". Every parameter but `remember` must be text: any
    // other value is refused with a TypeError naming it before anything is done. These are
    // not virtual: the call "SessionHost.<name>" always runs SessionHost's own body (a derived
    // class registers its own version under its own name).

    /// Starts the session of `sessionid`, or reopens it, with an expiry one hour from now.
    void startSessionIfNotStarted(const Value& sessionid);
    /// The session token last started on this connection, or none.
    Value getSessionId();
    /// A new one-time session token.
    std::string getNewSessionId();
    /// Starts the session of `sessionid`, then answers its `LoginStatus`.
    Value isLoggedIn(const Value& sessionid);
    /// Logs out the session last started on this connection.
    void logOut();
    /// Logs the session of `sessionid` in after the token gate; answers a `LoginResult`.
    /// `remember` is taken by its truth value (true: the login does not expire).
    Value validateLogin(const Value& sessionid, const Value& username, const Value& password, const Value& remember,
                        const Value& currentUrl, const Value& afterLoginUrl);
    /// Answers a `UsernameCheckResult`.
    Value checkIfUsernameExists(const Value& username);
    /// Stores a new reset code on the account of `email` (a user name or an e-mail address)
    /// and mails the reset link; answers a `ResetRequestResult`.
    Value forgotPassword(const Value& sessionid, const Value& email);
    /// Sets the password of the account holding the reset code; answers a `StatusMessageResult`.
    Value resetPassword(const Value& sessionid, const Value& reset_password_request_code, const Value& new_password,
                        const Value& repeat_password);
    /// Starts the session of `sessionid` and answers its user's profile, or a `SessionCallError`.
    Value getUserProfile(const Value& sessionid);
    /// Overwrites the profile of the session last started on this connection; answers
    /// {"status": ...} or a `SessionCallError`.
    Value updateUserProfile(const Value& sessionid, const Value& first, const Value& middle, const Value& last,
                            const Value& email, const Value& street, const Value& city, const Value& country,
                            const Value& zip, const Value& line2, const Value& sm_img, const Value& lg_img);
    /// Registers an account with name and address; answers a `RegistrationResult`.
    Value registerLogin(const Value& sessionid, const Value& username, const Value& password, const Value& first,
                        const Value& middle, const Value& last, const Value& email, const Value& street,
                        const Value& city, const Value& country);
    /// Registers an account with user name, password and e-mail only; answers a
    /// `RegistrationResult`.
    Value registerLoginShort(const Value& sessionid, const Value& username, const Value& password, const Value& email);

    // ---- the steps behind the calls -------------------------------------------------------

    /// The token gate: true for a token the server issued and nobody used yet (used up now),
    /// or for the token of a session that passed the gate before.
    virtual bool _consume_or_previously_validated(const std::string& sessionid);
    /// Login against the storage's accounts (bcrypt-checked password).
    virtual Value _validate_login_mysql(const std::string& sessionid, const std::string& username,
                                        const std::string& password, bool remember, const std::string& currentUrl,
                                        const std::string& afterLoginUrl);
    /// Login through `_authenticate_user`.
    virtual Value _validate_login_custom(const std::string& sessionid, const std::string& username,
                                         const std::string& password, bool remember, const std::string& currentUrl,
                                         const std::string& afterLoginUrl);
    /// Registers an account (for application code; `conn` and `sessionid` are not read) and
    /// answers the full-form `RegistrationResult`. Throws RuntimeError without user
    /// management, LookupError for a known user name or e-mail, and what the storage throws.
    virtual Value registerLoginInternal(std::nullptr_t conn, const std::string& sessionid, const std::string& username,
                                        const std::string& password, const std::string& first,
                                        const std::string& middle, const std::string& last,
                                        const std::string& email, const std::string& street,
                                        const std::string& city, const std::string& country);

    // ---- the connection -------------------------------------------------------------------

    /// Called by corvane when this object's calls are registered on its connection object
    /// (which is this object): remembers the protocol and sets its session.
    void corvane_attach(WebSocketRPCServerProtocol& conn);

protected:
    /// Holds the session calls of this connection to one at a time; a derived class takes it
    /// in its own calls that use the session. Re-entrant.
    std::unique_lock<std::recursive_mutex> session_calls_lock();
    /// The connection's peer text ("tcp:HOST:PORT"); empty before `corvane_attach`.
    std::string peer() const;

private:
    Value login_succeeded(const std::string& username, bool remember, const std::string& currentUrl,
                          const std::string& afterLoginUrl, bool log_completion);
    Value login_failed(bool isValidUser, const std::string& currentUrl);

    WebSocketRPCServerProtocol* protocol_ = nullptr;
    std::recursive_mutex session_calls_;
};

}  // namespace corvane
