#pragma once
/// \file
/// `corvane::SimpleSessionHost`: a `SessionHost` that needs no database. It keeps all of
/// `SessionHost`'s calls (session tokens, login, logout, login status) over an in-memory
/// session storage, and adds its own account calls "SimpleSessionHost.<name>" (user-name
/// check, registration, profile, password reset) over an in-memory user store with
/// bcrypt-hashed passwords.
///
///     class App : public corvane::WebSocketRPCServerProtocol, public corvane::SimpleSessionHost {
///     public:
///         App() { set_email_config(); }   // mail settings belong to each connection's object
///     };
///     CORVANE_CLASS(App);
///
///     int main() {
///         App app;
///         app.add_user("ann", "secret", "ann@example.com", "Ann", "", "Lee");
///         app.load_users_from_env();       // CORVANE_USERS="bob:pw:bob@example.com,carl:pw:c@example.com"
///         app.run("127.0.0.1", 8080);
///     }
///
/// Every object of one application class shares one user store (`_user_store`): users added
/// on the object that starts the server, or registered on one connection, are known on every
/// connection, so a reset link opened on a new connection works. The inherited calls
/// "SessionHost.<name>" (login, registration, password reset, profiles) act on the same
/// store: the connection's session storage keeps its users there. So a user registered,
/// reset or edited through either name is the same user everywhere. Nothing is persisted.
///
/// `run` may be called on an object of a class derived from the marked application class
/// without being marked itself: it serves the marked class, and shares its store.

#include <corvane/session/session_host.hpp>
#include <corvane/session/user_store.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace corvane {

class SimpleSessionHost : public SessionHost {
public:
    /// Its own calls share the session with SessionHost's: one at a time per connection.
    using corvane_one_call_at_a_time = SimpleSessionHost;

    /// Builds the connection's session over a new in-memory session storage.
    SimpleSessionHost();

    /// Adds a user to the store (replacing a user of that name) and logs
    /// "User 'NAME' added to SimpleSessionHost". Checks nothing for being taken.
    void add_user(const std::string& username, const std::string& plain_password, const std::string& email,
                  const std::string& first = "", const std::string& middle = "", const std::string& last = "",
                  const NamedFields& extra = {});

    /// Adds the users of CORVANE_USERS: entries "username:password:email" separated by ",".
    /// White space around the value and around each entry is ignored, fields after the third
    /// are ignored, and an entry with fewer than three fields is skipped with a warning that
    /// names its user name (never its password).
    void load_users_from_env();

    /// Whether `password` matches the stored user named `username` (by user name, else by
    /// e-mail in any case). A stored value that is not a bcrypt hash never matches.
    bool _authenticate_user(const std::string& username, const std::string& password) override;
    /// Always true: the accounts are this host's own.
    bool _has_user_management() override;

    /// The user store of this object's application class.
    UserStore& _user_store();

    // ---- browser calls --------------------------------------------------------------------
    // Registered as "SimpleSessionHost.<name>", beside SessionHost's calls of the same names
    // (which keep running SessionHost's own bodies). Every parameter must be text: any other
    // value is refused with a TypeError naming it before anything is done.

    /// Answers a `UsernameCheckResult`: whether the text is a stored user name or e-mail.
    Value checkIfUsernameExists(const Value& username);
    /// Registers a user (the address fields are not kept) and gives the connection's current
    /// session its user name, without logging it in; answers a `RegistrationResult`, full form.
    Value registerLogin(const Value& sessionid, const Value& username, const Value& password, const Value& first,
                        const Value& middle, const Value& last, const Value& email, const Value& street,
                        const Value& city, const Value& country);
    /// `registerLogin` with user name, password and e-mail only; short form.
    Value registerLoginShort(const Value& sessionid, const Value& username, const Value& password, const Value& email);
    /// Starts the session of `sessionid`; answers its user's record without the password and
    /// with an empty "functions", or a `SessionCallError`.
    Value getUserProfile(const Value& sessionid);
    /// Overwrites the profile of the session last started on this connection; answers
    /// {"status": ...} or a `SessionCallError`.
    Value updateUserProfile(const Value& sessionid, const Value& first, const Value& middle, const Value& last,
                            const Value& email, const Value& street, const Value& city, const Value& country,
                            const Value& zip, const Value& line2, const Value& sm_img, const Value& lg_img);
    /// Sets the password of the user holding the reset code; answers a `StatusMessageResult`.
    Value resetPassword(const Value& sessionid, const Value& reset_password_request_code, const Value& new_password,
                        const Value& repeat_password);
    /// Stores a new reset code for the user named by `email` (an e-mail or a user name) and
    /// mails the reset link to the user's e-mail; answers a `ResetRequestResult`.
    Value forgotPassword(const Value& sessionid, const Value& email);

private:
    std::once_flag store_bound_;
    std::shared_ptr<UserStore> store_;
};

}  // namespace corvane
