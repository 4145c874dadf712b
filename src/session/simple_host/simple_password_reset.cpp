// The in-memory session host's password reset: "SimpleSessionHost.forgotPassword" mails a
// link with a new reset code, "SimpleSessionHost.resetPassword" sets the password that the
// code allows.
#include <corvane/session/simple_session_host.hpp>

#include "session/host/text_argument.hpp"
#include "session/simple_host/simple_host_log.hpp"
#include "session/storage/session_token.hpp"

#include <corvane/email.hpp>
#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>

namespace corvane {
namespace {

const char* const not_configured =
    "Email not configured. Call set_email_config() first or set CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / "
    "CORVANE_EMAIL_SERVER.";

// An empty setting counts as missing, so an empty text cannot pass for a configured mail account.
bool unset(const std::optional<std::string>& setting) { return !setting || setting->empty(); }

// The record's text field, or `fallback` when it is missing or empty.
std::string field_or(const UserStoreRecord& record, const char* name, const std::string& fallback) {
    // Null counts as missing. A value that is not a string is used in its dumped form, so a field
    // of another type does not make the call fail.
    auto it = record.find(name);
    if (it == record.end() || it->is_null()) return fallback;
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    return text.empty() ? fallback : text;
}

// Builds HTML, with the code as the link's only query parameter. With an empty site the href
// begins at "/resetpassword".
std::string reset_mail_body(const std::string& fullname, const std::string& site, const std::string& code) {
    return "Hello " + fullname + ",<br/> You have requested to reset your password! Please <A href='" + site +
           "/resetpassword?code=" + code + "'>click here</A> to reset your password!";
}

}  // namespace

Value SimpleSessionHost::forgotPassword(const Value& sessionid, const Value& email) {
    detail::text_argument(sessionid, "sessionid");
    const std::string& typed = detail::text_argument(email, "email");
    auto record = _user_store().get_by_username_or_email(typed);
    if (!record) return ResetRequestResult::make(false, typed);
    if (unset(user) || unset(server)) return ResetRequestResult::refused(typed, not_configured);

    // The code alone allows a password change: 256 bits from the system's secure source, as
    // hex text that needs no escaping in the link. It is never logged.
    const std::string code = detail::new_session_token();
    const std::string to = field_or(*record, "email", typed);
    _user_store().set_reset_code(to, code);

    Email mail(user, password, server, port);
    if (domain_name.empty())
        detail::simple_host_logger()->warn("domain_name is not set: the password-reset link carries no site address");
    mail.send("Reset your Password!", reset_password_email, AddressList(to),
              reset_mail_body(field_or(*record, "fullname", ""), domain_name, code));
    return ResetRequestResult::make(true, typed);
}

// The code alone selects the account; the session id is checked as text and not used further. The
// new password is hashed here, so the store is handed only the hash.
Value SimpleSessionHost::resetPassword(const Value& sessionid, const Value& reset_password_request_code,
                                       const Value& new_password, const Value& repeat_password) {
    detail::text_argument(sessionid, "sessionid");
    const std::string& code = detail::text_argument(reset_password_request_code, "reset_password_request_code");
    const std::string& fresh = detail::text_argument(new_password, "new_password");
    const std::string& repeated = detail::text_argument(repeat_password, "repeat_password");
    try {
        if (fresh != repeated) throw ValueError("Repeated passwords do not match");
        // Looked up before hashing, because bcrypt is deliberately slow and an unknown code should
        // not cost that work.
        if (!_user_store().get_by_reset_code(code)) throw ValueError("Invalid or expired reset code");
        _user_store().update_password(code, hash_password(fresh));
        return StatusMessageResult::make("success", "password changed");
    } catch (const ValueError& e) {
        return StatusMessageResult::make("fail", e.what());
    }
}

}  // namespace corvane
