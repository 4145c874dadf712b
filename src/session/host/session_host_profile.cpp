// Profile calls: "SessionHost.getUserProfile" and "SessionHost.updateUserProfile". Both answer
// every failure with a SessionCallError, after logging it with its trace.

#include <corvane/session/session_host.hpp>

#include "session/host/text_argument.hpp"

#include <corvane/error_trace.hpp>
#include <corvane/errors.hpp>
#include <corvane/session/session_context.hpp>

#include <array>
#include <string>
#include <utility>

namespace corvane {

Value SessionHost::getUserProfile(const Value& sessionid) {
    // The argument check stands before the try block, so an exception from it goes to the caller
    // and is not turned into a SessionCallError.
    const auto& token = detail::text_argument(sessionid, "sessionid");
    // Covers the start, the login test and the profile read, so all three concern the same
    // session.
    auto lock = session_calls_lock();
    try {
        startSessionIfNotStarted(sessionid);
        // Thrown for the handler below, which puts this text into the answer; a session that is
        // not logged in is thus reported the same way as a storage failure.
        if (!SessionContext->isLoggedIn()) throw ValueError("User not logged in");
        return SessionContext->getUserProfile();
    } catch (const std::exception& e) {
        // Takes no argument and so depends on the exception being handled; it has to stay inside
        // the catch block.
        printExceptionWithStackTrace();
        return SessionCallError::make(token, e.what(), "Can't get profile");
    }
}

Value SessionHost::updateUserProfile(const Value& sessionid, const Value& first, const Value& middle,
                                     const Value& last, const Value& email, const Value& street, const Value& city,
                                     const Value& country, const Value& zip, const Value& line2, const Value& sm_img,
                                     const Value& lg_img) {
    const auto& token = detail::text_argument(sessionid, "sessionid");
    // Pairs each argument with the name used when it is checked. The position is what counts
    // later: text[0] is the first name, text[3] the e-mail, text[7] the zip and text[10] the large
    // image. A new field must be added here, in both array sizes and in the call below, at the
    // same position.
    const std::array<std::pair<const Value*, const char*>, 11> fields{{{&first, "first"},
                                                                       {&middle, "middle"},
                                                                       {&last, "last"},
                                                                       {&email, "email"},
                                                                       {&street, "street"},
                                                                       {&city, "city"},
                                                                       {&country, "country"},
                                                                       {&zip, "zip"},
                                                                       {&line2, "line2"},
                                                                       {&sm_img, "sm_img"},
                                                                       {&lg_img, "lg_img"}}};
    std::array<std::string, 11> text;
    // All fields are converted before the lock is taken and before anything is stored, so a bad
    // argument leaves the profile unchanged.
    for (std::size_t i = 0; i < fields.size(); ++i) text[i] = detail::text_argument(*fields[i].first, fields[i].second);
    auto lock = session_calls_lock();
    try {
        // The indices must follow the order of the fields array; the parameters are all text, so
        // the compiler would not notice two swapped ones.
        SessionContext->updateUserProfile(text[0], text[1], text[2], text[3], text[4], text[5], text[6], text[7],
                                          text[8], text[9], text[10]);
        Value answer = Value::object();
        // Success is a plain object with a single status entry: for the first name "Ann" it reads
        // "User profile updated successfully for Ann".
        answer["status"] = "User profile updated successfully for " + text[0];
        return answer;
    } catch (const std::exception& e) {
        printExceptionWithStackTrace();
        // text is declared outside the try block so that the first name is still available here.
        return SessionCallError::make(token, e.what(), "User profile not updated for " + text[0]);
    }
}

}  // namespace corvane
