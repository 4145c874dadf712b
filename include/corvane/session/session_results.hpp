#pragma once
/// \file
/// The result maps of the session and account calls, built with their keys in the order the
/// browser sees them. `SessionHost` answers with them; a host that adds its own account calls
/// answers with the same maps.

#include <corvane/value.hpp>

#include <string>

namespace corvane {

/// The answer of "SessionHost.isLoggedIn": isLoggedIn, isCompanyCreated, user, afterLoginUrl.
struct LoginStatus {
    static Value make(bool isLoggedIn, bool isCompanyCreated, Value user, Value afterLoginUrl);
    /// The "user" of a session without a user: {"username": None, "functions": []}.
    static Value no_user();
};

/// The answer of "SessionHost.validateLogin": isValidUser, isPasswordCorrect, afterLoginUrl.
struct LoginResult {
    static Value make(bool isValidUser, bool isPasswordCorrect, const std::string& afterLoginUrl);
};

/// The answer of "SessionHost.checkIfUsernameExists": userAlreadyExists, username (, error).
struct UsernameCheckResult {
    static Value make(bool userAlreadyExists, const std::string& username);
    /// The refusal: userAlreadyExists false, username, error.
    static Value refused(const std::string& username, const std::string& error);
};

/// The answers of the registration calls, one builder per road.
struct RegistrationResult {
    /// isUserRegistered true, email, fullname, username, user_id.
    static Value full_form(const std::string& email, const std::string& fullname, const std::string& username,
                           const std::string& user_id);
    /// isUserRegistered true, email, username.
    static Value short_form(const std::string& email, const std::string& username);
    /// isUserRegistered false, email, username, error, status.
    static Value failure(const std::string& email, const std::string& username, const std::string& error,
                         const std::string& status);
    /// isUserRegistered false, email, username, error (a refusal without a status).
    static Value refused(const std::string& email, const std::string& username, const std::string& error);
};

/// The answer of "SessionHost.forgotPassword": isValidUser, email (, error).
struct ResetRequestResult {
    static Value make(bool isValidUser, const std::string& email);
    /// The refusal: isValidUser false, email, error.
    static Value refused(const std::string& email, const std::string& error);
};

/// The answer of "SessionHost.resetPassword": status ("success" or "fail"), message.
struct StatusMessageResult {
    static Value make(const std::string& status, const std::string& message);
};

/// The failure answer of the profile calls: sessionid, error, status.
struct SessionCallError {
    static Value make(const std::string& sessionid, const std::string& error, const std::string& status);
};

}  // namespace corvane
