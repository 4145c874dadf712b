// Placeholder bodies until the session context lands; the header is final.
#include <corvane/session/session_host.hpp>

#include <corvane/errors.hpp>
#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>

namespace corvane {
namespace {

[[noreturn]] void not_yet() { throw RuntimeError("SessionHost: not available yet"); }

}  // namespace

SessionHost::SessionHost(SessionHostOptions options)
    : SessionHost(std::move(options.db_config), std::move(options.use_schema_name), std::move(options.storage_backend)) {}

SessionHost::SessionHost(std::optional<Value>, std::string, std::shared_ptr<SessionStorageBackend>) {}

SessionHost::~SessionHost() = default;

void SessionHost::set_email_config(std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<int>, std::optional<std::string>, std::optional<std::string>) {}

bool SessionHost::_authenticate_user(const std::string&, const std::string&) { return false; }
bool SessionHost::_has_user_management() { return false; }
std::shared_ptr<SessionStorageBackend> SessionHost::_get_backend() { return nullptr; }
bool SessionHost::isCompanyCreated() { return false; }

void SessionHost::startSessionIfNotStarted(const Value&) { not_yet(); }
Value SessionHost::getSessionId() { not_yet(); }
std::string SessionHost::getNewSessionId() { not_yet(); }
Value SessionHost::isLoggedIn(const Value&) { not_yet(); }
void SessionHost::logOut() { not_yet(); }
Value SessionHost::validateLogin(const Value&, const Value&, const Value&, const Value&, const Value&, const Value&) {
    not_yet();
}
Value SessionHost::checkIfUsernameExists(const Value&) { not_yet(); }
Value SessionHost::forgotPassword(const Value&, const Value&) { not_yet(); }
Value SessionHost::resetPassword(const Value&, const Value&, const Value&, const Value&) { not_yet(); }
Value SessionHost::getUserProfile(const Value&) { not_yet(); }
Value SessionHost::updateUserProfile(const Value&, const Value&, const Value&, const Value&, const Value&,
                                     const Value&, const Value&, const Value&, const Value&, const Value&,
                                     const Value&, const Value&) {
    not_yet();
}
Value SessionHost::registerLogin(const Value&, const Value&, const Value&, const Value&, const Value&, const Value&,
                                 const Value&, const Value&, const Value&, const Value&) {
    not_yet();
}
Value SessionHost::registerLoginShort(const Value&, const Value&, const Value&, const Value&) { not_yet(); }

bool SessionHost::_consume_or_previously_validated(const std::string&) { not_yet(); }
Value SessionHost::_validate_login_mysql(const std::string&, const std::string&, const std::string&, bool,
                                         const std::string&, const std::string&) {
    not_yet();
}
Value SessionHost::_validate_login_custom(const std::string&, const std::string&, const std::string&, bool,
                                          const std::string&, const std::string&) {
    not_yet();
}
Value SessionHost::registerLoginInternal(std::nullptr_t, const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
    not_yet();
}

void SessionHost::corvane_attach(WebSocketRPCServerProtocol& conn) { protocol_ = &conn; }

std::unique_lock<std::recursive_mutex> SessionHost::session_calls_lock() { return std::unique_lock(session_calls_); }

std::string SessionHost::peer() const { return protocol_ ? protocol_->peer() : std::string(); }

Value SessionHost::login_succeeded(const std::string&, bool, const std::string&, const std::string&, bool) { not_yet(); }
Value SessionHost::login_failed(bool, const std::string&) { not_yet(); }

}  // namespace corvane

CORVANE_CLASS(corvane::SessionHost);
CORVANE_METHOD(corvane::SessionHost, startSessionIfNotStarted, "sessionid");
CORVANE_METHOD(corvane::SessionHost, getSessionId);
CORVANE_METHOD(corvane::SessionHost, getNewSessionId);
CORVANE_METHOD(corvane::SessionHost, isLoggedIn, "sessionid");
CORVANE_METHOD(corvane::SessionHost, logOut);
CORVANE_METHOD(corvane::SessionHost, validateLogin, "sessionid", "username", "password", "remember", "currentUrl",
               "afterLoginUrl");
CORVANE_METHOD(corvane::SessionHost, checkIfUsernameExists, "username");
CORVANE_METHOD(corvane::SessionHost, forgotPassword, "sessionid", "email");
CORVANE_METHOD(corvane::SessionHost, resetPassword, "sessionid", "reset_password_request_code", "new_password",
               "repeat_password");
CORVANE_METHOD(corvane::SessionHost, getUserProfile, "sessionid");
CORVANE_METHOD(corvane::SessionHost, updateUserProfile, "sessionid", "first", "middle", "last", "email", "street",
               "city", "country", "zip", "line2", "sm_img", "lg_img");
CORVANE_METHOD(corvane::SessionHost, registerLogin, "sessionid", "username", "password", "first", "middle", "last",
               "email", "street", "city", "country");
CORVANE_METHOD(corvane::SessionHost, registerLoginShort, "sessionid", "username", "password", "email");
