// Mail settings and password reset: `set_email_config`, "SessionHost.forgotPassword" and
// "SessionHost.resetPassword".

#include <corvane/session/session_host.hpp>

#include "session/host/host_log.hpp"
#include "session/host/text_argument.hpp"
#include "session/storage/session_token.hpp"

#include <corvane/email.hpp>
#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>

#include <charconv>
#include <cstdlib>

namespace corvane {
namespace {

// An environment variable that is set and not empty.
std::optional<std::string> env_text(const char* name) {
    // The text is copied at once because the buffer behind getenv may change with a later change
    // of the environment.
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The argument when given and not empty, else the environment variable when set and not
// empty, else the current value.
void apply_setting(std::optional<std::string>& slot, const std::optional<std::string>& argument, const char* variable) {
    // An empty argument cannot clear a setting: it falls through to the variable and, failing
    // that, leaves the slot as it was.
    if (argument && !argument->empty()) slot = argument;
    else if (auto env = env_text(variable)) slot = std::move(env);
}

// Decimal integer text, blanks around it and a sign allowed.
int decimal_port(const std::string& text) {
    // The text must be a number from its first to its last non-blank character. For " +587 " first
    // is 1 and last is 4; the plus is skipped, and the characters at 2 to 4 give 587.
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    int value = 0;
    if (first != std::string::npos) {
        // from_chars accepts a minus sign but no plus, so the plus is stepped over by hand.
        const char* begin = text.data() + first + (text[first] == '+' ? 1 : 0);
        const char* end = text.data() + last + 1;
        auto [ptr, ec] = std::from_chars(begin, end, value);
        // Requiring ptr to reach end rejects trailing text such as "58x". A value too large for
        // int sets ec and, like blank text, ends in the ValueError below.
        if (ec == std::errc() && ptr == end && begin != end) return value;
    }
    throw ValueError("invalid literal for int() with base 10: '" + text + "'");
}

bool unset_or_empty(const std::optional<std::string>& v) { return !v || v->empty(); }

const char* const not_configured =
    "Email not configured. Call set_email_config() first, or set CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / "
    "CORVANE_EMAIL_SERVER environment variables.";

// The record's full name as the reset mail greets it: empty without the entry, "None" for a
// null one.
std::string greeting_name(const Value& record) {
    auto it = record.find("fullname");
    if (it == record.end()) return "";
    if (it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string account_email(const Value& record, const std::string& typed) {
    // The address on record comes first, since the user may have typed a user name, to which no
    // mail can be sent.
    auto it = record.find("email");
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    return typed;
}

}  // namespace

// Fills each mail setting from the argument, the environment or its present value, in that order.
// The parameters hide the members of the same name, hence this-> throughout.
void SessionHost::set_email_config(std::optional<std::string> user, std::optional<std::string> password,
                                   std::optional<std::string> server, std::optional<int> port,
                                   std::optional<std::string> reset_password_email,
                                   std::optional<std::string> domain_name) {
    apply_setting(this->user, user, "CORVANE_EMAIL_USER");
    apply_setting(this->password, password, "CORVANE_EMAIL_PASSWORD");
    apply_setting(this->server, server, "CORVANE_EMAIL_SERVER");
    // An explicit port is taken as it is, 0 included, as there is no empty value to skip. Text in
    // the variable that is not a number throws ValueError from here, with user, password and
    // server already updated.
    if (port) this->port = *port;
    else if (auto env = env_text("CORVANE_EMAIL_PORT")) this->port = decimal_port(*env);
    apply_setting(this->reset_password_email, reset_password_email, "CORVANE_RESET_PASSWORD_EMAIL");
    // domain_name is a plain string while apply_setting works on an optional. The copy starts with
    // a value and apply_setting never empties it, so it can be dereferenced afterwards.
    std::optional<std::string> site = this->domain_name;
    apply_setting(site, domain_name, "CORVANE_DOMAIN_NAME");
    this->domain_name = *site;
    // Incomplete settings only cause a warning, so a host that sends no mail can still run.
    if (unset_or_empty(this->user) || unset_or_empty(this->password) || unset_or_empty(this->server))
        detail::host_logger()->warn(
            "Email is not fully configured; password-reset emails will fail until CORVANE_EMAIL_USER/PASSWORD/SERVER "
            "are set");
}

Value SessionHost::forgotPassword(const Value& sessionid, const Value& email) {
    detail::text_argument(sessionid, "sessionid");
    const auto& typed = detail::text_argument(email, "email");
    if (!_has_user_management()) return ResetRequestResult::refused(typed, "forgotPassword requires MySQL storage.");
    if (!user || !password || !server) return ResetRequestResult::refused(typed, not_configured);
    auto backend = _get_backend();
    const auto record = backend->get_user_by_username_or_email(typed);
    if (!record) return ResetRequestResult::make(false, typed);
    const std::string to = account_email(*record, typed);
    // The code alone authorises a password change: 256 bits from the system's secure source,
    // hex text that needs no escaping in the link.
    const std::string code = detail::new_session_token();
    backend->set_user_reset_code(to, code);
    Email mail(user, password, server, port);
    if (domain_name.empty())
        detail::host_logger()->warn("domain_name is not set: the password-reset link carries no site address");
    mail.send("Reset your Password!", reset_password_email, AddressList(to),
              "Hello " + greeting_name(*record) +
                  ",<br/> You have requested to reset your password! Please <A href='" + domain_name +
                  "/resetpassword?code=" + code + "'>click here</A> to reset your password!");
    return ResetRequestResult::make(true, typed);
}

// Sets a new password for the account that holds the reset code. The session is neither started
// nor consulted.
Value SessionHost::resetPassword(const Value& sessionid, const Value& reset_password_request_code,
                                 const Value& new_password, const Value& repeat_password) {
    detail::text_argument(sessionid, "sessionid");
    const auto& code = detail::text_argument(reset_password_request_code, "reset_password_request_code");
    const auto& fresh = detail::text_argument(new_password, "new_password");
    const auto& repeated = detail::text_argument(repeat_password, "repeat_password");
    if (!_has_user_management()) return StatusMessageResult::make("fail", "resetPassword requires MySQL storage.");
    try {
        // Compared before the backend is asked, so a typing mistake leaves the code untouched and
        // the user can try again with the same link.
        if (fresh != repeated) throw ValueError("Repeated passwords do not match");
        auto backend = _get_backend();
        if (!backend->get_user_by_reset_code(code)) throw ValueError("User not found or invalid reset code");
        // The backend gets only the hash. The code was looked up just before, so an unknown one
        // costs no hashing.
        backend->update_user_password_by_reset_code(code, hash_password(fresh));
        return StatusMessageResult::make("success", "password changed");
    } catch (const ValueError& e) {
        return StatusMessageResult::make("fail", e.what());
    }
}

}  // namespace corvane
