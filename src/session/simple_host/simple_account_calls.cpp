// The in-memory session host's registration and profile calls. Each catches every failure of
// its body, logs it with its trace and answers the failure map, so the browser always gets
// a result.
#include <corvane/session/simple_session_host.hpp>

#include "session/host/text_argument.hpp"
#include "session/simple_host/store_backed_storage.hpp"

#include <corvane/error_trace.hpp>
#include <corvane/errors.hpp>
#include <corvane/session/session_context.hpp>
#include <corvane/session/storage/records.hpp>

namespace corvane {
namespace {

// The answer of a profile read when there is no user or the store does not know it.
Value profile_without_user(const OptionalText& username) {
    Value answer = Value::object();
    // A missing name is answered as null, while an empty name stays an empty string, so the caller
    // can tell the two apart.
    answer["username"] = username ? Value(*username) : Value(nullptr);
    answer["functions"] = Value::array();
    return answer;
}

}  // namespace

// Works in a fixed order: check that every argument is text, add the user to the store, then put
// the new name into the current session. The session step comes last so that a name the store
// refuses with an exception does not reach the session.
Value SimpleSessionHost::registerLogin(const Value& sessionid, const Value& username, const Value& password,
                                       const Value& first, const Value& middle, const Value& last, const Value& email,
                                       const Value& street, const Value& city, const Value& country) {
    // Only the check matters here, so the result is dropped. The session changed below is the one
    // SessionContext refers to, not one looked up by this argument.
    detail::text_argument(sessionid, "sessionid");
    const std::string& name = detail::text_argument(username, "username");
    const std::string& plain = detail::text_argument(password, "password");
    const std::string& first_name = detail::text_argument(first, "first");
    const std::string& middle_name = detail::text_argument(middle, "middle");
    const std::string& last_name = detail::text_argument(last, "last");
    const std::string& address = detail::text_argument(email, "email");
    // The address is not kept anywhere, but it must be text like every other argument.
    detail::text_argument(street, "street");
    detail::text_argument(city, "city");
    detail::text_argument(country, "country");
    try {
        // The password goes to the store as typed. The storage class's create_user, by contrast,
        // receives a hash and uses add_new_hashed_user; swapping the two calls would store the
        // wrong kind of value.
        _user_store().add_new_user(name, plain, address, first_name, middle_name, last_name);
        {
            // The inner block limits the session lock to the session update. The store call before
            // it and the building of the result after it both run without the lock.
            auto session_lock = session_calls_lock();
            SessionContext->updateUsername(nullptr, name);
        }
        return RegistrationResult::full_form(address, full_name(first_name, middle_name, last_name), name, name);
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        return RegistrationResult::failure(address, name, e.what(), "Unable to register user " + name);
    }
}

// The same sequence as registerLogin, but no name parts are passed to the store and the answer
// uses the short form. A change to the order or locking of one probably belongs in the other too.
Value SimpleSessionHost::registerLoginShort(const Value& sessionid, const Value& username, const Value& password,
                                            const Value& email) {
    detail::text_argument(sessionid, "sessionid");
    const std::string& name = detail::text_argument(username, "username");
    const std::string& plain = detail::text_argument(password, "password");
    const std::string& address = detail::text_argument(email, "email");
    try {
        _user_store().add_new_user(name, plain, address);
        {
            auto session_lock = session_calls_lock();
            SessionContext->updateUsername(nullptr, name);
        }
        return RegistrationResult::short_form(address, name);
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        return RegistrationResult::failure(address, name, e.what(), "Unable to register user " + name);
    }
}

// Reads the current user's store record and returns it nearly whole, with the password taken out
// and an empty functions list added. No user name, or a name the store does not know, is a normal
// answer and not an error.
Value SimpleSessionHost::getUserProfile(const Value& sessionid) {
    const std::string& token = detail::text_argument(sessionid, "sessionid");
    try {
        // Declared at the level of the try body, so the lock is held through the login check and
        // the store read until the return. When something throws, it is released before the
        // handler below runs.
        auto session_lock = session_calls_lock();
        startSessionIfNotStarted(sessionid);
        // Thrown only to reach the handler below, which turns it into the call's error result
        // carrying this text.
        if (!SessionContext->isLoggedIn()) throw ValueError("User not logged in");
        OptionalText username = SessionContext->getCurrentUser();
        // Both null and the empty string stop here, before any store lookup.
        if (!username || username->empty()) return profile_without_user(username);
        auto record = _user_store().get_by_username_or_email(*username);
        if (!record) return profile_without_user(username);
        // Must happen before the return, because whatever is left in the record goes to the
        // caller.
        record->erase("password");
        (*record)["functions"] = Value::array();  // no permission list is consulted
        // The dereferenced optional is an lvalue, so without the move the record would be copied
        // into the result.
        return std::move(*record);
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        return SessionCallError::make(token, e.what(), "Can't get profile");
    }
}

// Replaces the profile fields of the logged-in user. The user is taken from the session and not
// from an argument, so a caller cannot name another account here.
Value SimpleSessionHost::updateUserProfile(const Value& sessionid, const Value& first, const Value& middle,
                                           const Value& last, const Value& email, const Value& street,
                                           const Value& city, const Value& country, const Value& zip,
                                           const Value& line2, const Value& sm_img, const Value& lg_img) {
    const std::string& token = detail::text_argument(sessionid, "sessionid");
    const std::string& first_name = detail::text_argument(first, "first");
    // The values are matched by position and are all text, so two swapped lines would still
    // compile and fill the wrong fields. Braces evaluate from left to right, so the arguments are
    // checked in the order written.
    const ProfileFields profile{first_name,
                                detail::text_argument(middle, "middle"),
                                detail::text_argument(last, "last"),
                                detail::text_argument(email, "email"),
                                detail::text_argument(street, "street"),
                                detail::text_argument(city, "city"),
                                detail::text_argument(country, "country"),
                                detail::text_argument(zip, "zip"),
                                detail::text_argument(line2, "line2"),
                                detail::text_argument(sm_img, "sm_img"),
                                detail::text_argument(lg_img, "lg_img")};
    try {
        // Declared outside the locked block so the name outlives the lock; the store update then
        // runs without holding it.
        OptionalText username;
        {
            auto session_lock = session_calls_lock();
            if (!SessionContext->isLoggedIn()) throw ValueError("User not logged in");
            username = SessionContext->getCurrentUser();
        }
        // Only a missing name is refused here. The dereference in the next call depends on this
        // test.
        if (!username) throw TypeError("update_profile() argument 'username' must be str, not None");
        // The conversion also rebuilds fullname from the three name parts, so the stored full name
        // follows every change of first, middle or last.
        _user_store().update_profile(*username, detail::store_profile_fields(profile));
        Value answer = Value::object();
        // The message names the first name sent with this call, not the user name. The failure
        // message uses it as well, which is why it is bound before the try.
        answer["status"] = "User profile updated successfully for " + first_name;
        return answer;
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        return SessionCallError::make(token, e.what(), "User profile not updated for " + first_name);
    }
}

}  // namespace corvane
