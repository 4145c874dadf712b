// Registration: "SessionHost.checkIfUsernameExists", "SessionHost.registerLogin" and
// "SessionHost.registerLoginShort".

#include <corvane/session/session_host.hpp>

#include "session/host/text_argument.hpp"

#include <corvane/error_trace.hpp>
#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>
#include <corvane/session/session_context.hpp>
#include <corvane/session/storage/records.hpp>

namespace corvane {
namespace {

// Each lookup matches user names and e-mail addresses alike, so a new name is also refused when it
// equals another account's address, and the reverse. The name is tested first: when both are
// taken, the caller sees "User already exists". The exceptions are meant for the handlers of the
// two registration calls.
void refuse_known(SessionStorageBackend& backend, const std::string& username, const std::string& email) {
    if (backend.get_user_by_username_or_email(username)) throw LookupError("User already exists");
    if (backend.get_user_by_username_or_email(email)) throw LookupError("Email already registered");
}

std::string unable_to_register(const std::string& username) { return "Unable to register user " + username; }

}  // namespace

Value SessionHost::checkIfUsernameExists(const Value& username) {
    const auto& name = detail::text_argument(username, "username");
    if (!_has_user_management())
        return UsernameCheckResult::refused(name, "User management requires MySQL storage.");
    // The lookup also matches addresses, so a name equal to some account's e-mail counts as
    // existing.
    return UsernameCheckResult::make(_get_backend()->get_user_by_username_or_email(name).has_value(), name);
}

// Does the work of registerLogin and reports every failure by throwing. The first two parameters
// are unnamed because the body does not use them.
Value SessionHost::registerLoginInternal(std::nullptr_t, const std::string&, const std::string& username,
                                         const std::string& password, const std::string& first,
                                         const std::string& middle, const std::string& last,
                                         const std::string& email, const std::string& street,
                                         const std::string& city, const std::string& country) {
    if (!_has_user_management())
        throw RuntimeError("registerLogin requires MySQL storage. Use SimpleSessionHost for in-memory user management.");
    // Spans the check and the creation, so no other call holding this lock can register the same
    // name in between.
    auto lock = session_calls_lock();
    auto backend = _get_backend();
    refuse_known(*backend, username, email);
    const std::string user_id =
        backend->create_user(username, hash_password(password), email, first, middle, last, street, city, country);
    // Comes after create_user, so a failed creation leaves the session's user name as it was. The
    // session gets the name but is not marked as logged in here; that happens in login_succeeded.
    SessionContext->updateUsername(nullptr, username);
    return RegistrationResult::full_form(email, full_name(first, middle, last), username, user_id);
}

// Checks the ten arguments, then wraps registerLoginInternal so that its exceptions become failure
// answers. Exceptions from the argument checks are raised before the try block and reach the
// caller.
Value SessionHost::registerLogin(const Value& sessionid, const Value& username, const Value& password,
                                 const Value& first, const Value& middle, const Value& last, const Value& email,
                                 const Value& street, const Value& city, const Value& country) {
    const auto& token = detail::text_argument(sessionid, "sessionid");
    const auto& name = detail::text_argument(username, "username");
    const auto& secret = detail::text_argument(password, "password");
    const auto& first_name = detail::text_argument(first, "first");
    const auto& middle_name = detail::text_argument(middle, "middle");
    const auto& last_name = detail::text_argument(last, "last");
    const auto& address = detail::text_argument(email, "email");
    const auto& street_text = detail::text_argument(street, "street");
    const auto& city_text = detail::text_argument(city, "city");
    const auto& country_text = detail::text_argument(country, "country");
    // registerLoginInternal takes the same lock again, which works because the mutex is recursive.
    auto lock = session_calls_lock();
    try {
        return registerLoginInternal(nullptr, token, name, secret, first_name, middle_name, last_name, address,
                                     street_text, city_text, country_text);
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        // Covers a known name or address as well as missing storage support, since
        // registerLoginInternal throws for these too. The exception's text goes in beside the
        // general message.
        return RegistrationResult::failure(address, name, e.what(), unable_to_register(name));
    }
}

// Registration with only a name, a password and an address. It follows the steps of the full form,
// but creates the account without the name and address fields and does not return the new user id.
Value SessionHost::registerLoginShort(const Value& sessionid, const Value& username, const Value& password,
                                      const Value& email) {
    detail::text_argument(sessionid, "sessionid");
    const auto& name = detail::text_argument(username, "username");
    const auto& secret = detail::text_argument(password, "password");
    const auto& address = detail::text_argument(email, "email");
    // Answered directly as a refusal, while the full form throws here and reports a failure with a
    // logged trace.
    if (!_has_user_management())
        return RegistrationResult::refused(address, name, "registerLoginShort requires MySQL storage.");
    auto lock = session_calls_lock();
    auto backend = _get_backend();
    try {
        // Inside the try block, so that a name or address already in use becomes a failure answer
        // instead of leaving this call as an exception.
        refuse_known(*backend, name, address);
        backend->create_user(name, hash_password(secret), address);
        SessionContext->updateUsername(nullptr, name);
        return RegistrationResult::short_form(address, name);
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        return RegistrationResult::failure(address, name, e.what(), unable_to_register(name));
    }
}

}  // namespace corvane
