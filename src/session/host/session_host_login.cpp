// Login: the token gate and the two login paths of "SessionHost.validateLogin".

#include <corvane/session/session_host.hpp>

#include "session/host/host_log.hpp"
#include "session/host/text_argument.hpp"
#include "util/log_safe.hpp"

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>
#include <corvane/session/session_context.hpp>

#include <chrono>

namespace corvane {
namespace {

// The user name a successful storage login records on the session: the account's own name,
// also when the user typed the account's e-mail address, since the profile operations look
// accounts up by user name.
std::string account_username(const Value& account, const std::string& typed) {
    auto it = account.find("username");
    if (it != account.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    return typed;
}

}  // namespace

Value SessionHost::validateLogin(const Value& sessionid, const Value& username, const Value& password,
                                 const Value& remember, const Value& currentUrl, const Value& afterLoginUrl) {
    const auto& token = detail::text_argument(sessionid, "sessionid");
    const auto& name = detail::text_argument(username, "username");
    const auto& secret = detail::text_argument(password, "password");
    const auto& current = detail::text_argument(currentUrl, "currentUrl");
    const auto& after = detail::text_argument(afterLoginUrl, "afterLoginUrl");
    const bool keep = detail::truth_value(remember);
    // Taken after the arguments are read and held until the return, so the gate, the password
    // check and the session updates run as one step on the SessionContext they all use.
    auto lock = session_calls_lock();
    detail::host_logger()->debug("validateLogin: sessionid={}, SessionContext.sessionid={}",
                                 detail::masked_token(token), detail::masked_token(SessionContext->getSessionId()));
    if (_has_user_management()) return _validate_login_mysql(token, name, secret, keep, current, after);
    return _validate_login_custom(token, name, secret, keep, current, after);
}

bool SessionHost::_consume_or_previously_validated(const std::string& sessionid) {
    auto backend = _get_backend();
    // A session record alone proves nothing (isLoggedIn creates one for any token): only a
    // session that passed the gate before, or an issued and unused token, gets through.
    if (backend->get_session(sessionid)) {
        // The mark is a session variable, and those are found through the id that starting the
        // session stores. Read before the start, it would come back null and a token validated
        // earlier would look new.
        startSessionIfNotStarted(sessionid);
        if (detail::truth_value(SessionContext->get(_TOKEN_VALIDATED_KEY))) return true;
    }
    // A record without the mark also ends up here, so it still has to present an issued token. A
    // text that is not 64 characters long is turned down without asking the storage.
    if (!SessionContext->validateNewSessionId(sessionid)) return false;
    startSessionIfNotStarted(sessionid);
    // Using up the token works once, so the mark is what lets the same session try again: after a
    // mistyped password, the next attempt passes through the branch above. The session must be
    // started first, as set() drops values until then.
    SessionContext->set(nullptr, _TOKEN_VALIDATED_KEY, true);
    return true;
}

Value SessionHost::_validate_login_mysql(const std::string& sessionid, const std::string& username,
                                         const std::string& password, bool remember, const std::string& currentUrl,
                                         const std::string& afterLoginUrl) {
    auto backend = _get_backend();
    // The gate comes before the account lookup, so a refused token learns nothing about the user
    // name and no password is checked.
    if (!_consume_or_previously_validated(sessionid)) return LoginResult::make(false, false, currentUrl);
    const auto account = backend->get_user_by_username_or_email(username);
    const bool not_found = !account;
    Value stored;
    // An account that is empty or not an object leaves the stored password null, which fails the
    // check below. One with fields but no "password" is an error, not a failed login.
    if (account && account->is_object() && !account->empty()) {
        auto it = account->find("password");
        if (it == account->end()) throw KeyError("'password'");
        stored = *it;
    }
    detail::host_logger()->info("user {} not found: {}", detail::log_safe(username), not_found ? "True" : "False");
    startSessionIfNotStarted(sessionid);
    // The order of the tests matters: the text is taken by reference only once it is known to be a
    // string, and check_password() runs only against a stored password that is not empty.
    const bool ok = !not_found && stored.is_string() && !stored.get_ref<const std::string&>().empty() &&
                    check_password(password, stored.get_ref<const std::string&>());
    // Dereferencing the account is valid here because ok implies that one was found.
    if (ok) return login_succeeded(account_username(*account, username), remember, currentUrl, afterLoginUrl, true);
    return login_failed(!not_found, currentUrl);
}

Value SessionHost::_validate_login_custom(const std::string& sessionid, const std::string& username,
                                          const std::string& password, bool remember, const std::string& currentUrl,
                                          const std::string& afterLoginUrl) {
    if (!_consume_or_previously_validated(sessionid)) return LoginResult::make(false, false, currentUrl);
    startSessionIfNotStarted(sessionid);
    // _authenticate_user() gives a single yes or no, so the failure below reports isValidUser as
    // false for an unknown name and a wrong password alike. On success the name is recorded as
    // typed, there being no account to take it from.
    if (_authenticate_user(username, password))
        return login_succeeded(username, remember, currentUrl, afterLoginUrl, false);
    return login_failed(false, currentUrl);
}

Value SessionHost::login_succeeded(const std::string& username, bool remember, const std::string& currentUrl,
                                   const std::string& afterLoginUrl, bool log_completion) {
    SessionContext->updateUsername(nullptr, username);
    SessionContext->login(nullptr);
    if (log_completion) detail::host_logger()->info("Login complete. Remember: {}", remember ? "True" : "False");
    if (remember) {
        // No expiry means the login does not run out. SessionContext::expiry_on_reopening() relies
        // on this empty value to keep later starts from giving the session one.
        SessionContext->updateExpiry(nullptr, std::nullopt);
    } else {
        // A login at 14:00 gets the expiry 15:00, and isLoggedIn() counts it as expired from 15:00
        // itself, since the expiry must lie after the current time.
        const auto in_one_hour = std::chrono::system_clock::now() + std::chrono::hours(1);
        SessionContext->updateExpiry(nullptr, dbtidy::DateTime::from_time_point(in_one_hour));
    }
    SessionContext->set(nullptr, "afterLoginUrl", afterLoginUrl);
    SessionContext->set(nullptr, "loginPageUrl", currentUrl);
    return LoginResult::make(true, true, afterLoginUrl);
}

Value SessionHost::login_failed(bool isValidUser, const std::string& currentUrl) {
    // Both variables get the login page, so an "afterLoginUrl" left by an earlier attempt is
    // overwritten and the result sends the user back to where they came from.
    SessionContext->set(nullptr, "loginPageUrl", currentUrl);
    SessionContext->set(nullptr, "afterLoginUrl", currentUrl);
    return LoginResult::make(isValidUser, false, currentUrl);
}

}  // namespace corvane
