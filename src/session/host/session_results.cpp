/*
 * Builds the reply objects of the session calls, each a fresh map filled with fixed keys and
 * returned by value, with no state kept between calls. Where an outcome has a refused form, it
 * repeats the keys of the ordinary reply and adds an error text. The key spellings are the
 * contract with whoever reads the replies.
 */
#include <corvane/session/session_results.hpp>

namespace corvane {

Value LoginStatus::make(bool isLoggedIn, bool isCompanyCreated, Value user, Value afterLoginUrl) {
    Value m = Value::object();
    m["isLoggedIn"] = isLoggedIn;
    m["isCompanyCreated"] = isCompanyCreated;
    m["user"] = std::move(user);
    m["afterLoginUrl"] = std::move(afterLoginUrl);
    return m;
}

// The username is null but the functions are an empty list, so a reader can loop over them without
// a null test.
Value LoginStatus::no_user() {
    Value m = Value::object();
    m["username"] = nullptr;
    m["functions"] = Value::array();
    return m;
}

Value LoginResult::make(bool isValidUser, bool isPasswordCorrect, const std::string& afterLoginUrl) {
    Value m = Value::object();
    m["isValidUser"] = isValidUser;
    m["isPasswordCorrect"] = isPasswordCorrect;
    m["afterLoginUrl"] = afterLoginUrl;
    return m;
}

Value UsernameCheckResult::make(bool userAlreadyExists, const std::string& username) {
    Value m = Value::object();
    m["userAlreadyExists"] = userAlreadyExists;
    m["username"] = username;
    return m;
}

// A refusal also carries userAlreadyExists false, so that flag alone does not say the name is
// free; the presence of the error key tells the two cases apart.
Value UsernameCheckResult::refused(const std::string& username, const std::string& error) {
    Value m = make(false, username);
    m["error"] = error;
    return m;
}

Value RegistrationResult::full_form(const std::string& email, const std::string& fullname,
                                    const std::string& username, const std::string& user_id) {
    Value m = Value::object();
    m["isUserRegistered"] = true;
    m["email"] = email;
    m["fullname"] = fullname;
    m["username"] = username;
    m["user_id"] = user_id;
    return m;
}

// The fullname and user_id keys of the full form are absent here, not null.
Value RegistrationResult::short_form(const std::string& email, const std::string& username) {
    Value m = Value::object();
    m["isUserRegistered"] = true;
    m["email"] = email;
    m["username"] = username;
    return m;
}

// Extends refused() with a status, so a key changed there changes here too.
Value RegistrationResult::failure(const std::string& email, const std::string& username, const std::string& error,
                                  const std::string& status) {
    Value m = refused(email, username, error);
    m["status"] = status;
    return m;
}

Value RegistrationResult::refused(const std::string& email, const std::string& username, const std::string& error) {
    Value m = Value::object();
    m["isUserRegistered"] = false;
    m["email"] = email;
    m["username"] = username;
    m["error"] = error;
    return m;
}

Value ResetRequestResult::make(bool isValidUser, const std::string& email) {
    Value m = Value::object();
    m["isValidUser"] = isValidUser;
    m["email"] = email;
    return m;
}

// Differs from make(false, email) only by the error key.
Value ResetRequestResult::refused(const std::string& email, const std::string& error) {
    Value m = make(false, email);
    m["error"] = error;
    return m;
}

Value StatusMessageResult::make(const std::string& status, const std::string& message) {
    Value m = Value::object();
    m["status"] = status;
    m["message"] = message;
    return m;
}

Value SessionCallError::make(const std::string& sessionid, const std::string& error, const std::string& status) {
    Value m = Value::object();
    m["sessionid"] = sessionid;
    m["error"] = error;
    m["status"] = status;
    return m;
}

}  // namespace corvane
