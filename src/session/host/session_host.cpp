/*
 * Sets up a session host around one shared SessionContext and answers the browser's basic session
 * calls through it. Construction picks the storage behind the context; corvane_attach then gives
 * the same context to the connection and remembers the connection for peer(). Calls that read or
 * change the current session hold one recursive lock, because starting a session and reading from
 * it are separate steps on shared state. isLoggedIn shows the path: start the session for the
 * token, ask for its login state, then build the answer. The macros at the end list the browser
 * calls with their argument names.
 */
#include <corvane/session/session_host.hpp>

#include "session/host/text_argument.hpp"

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/session/session_context.hpp>

#include <chrono>
#include <cstdio>

namespace corvane {
namespace {

// A session start sets the expiry one hour after the start, as local wall-clock text.
std::string expiry_text_in_one_hour() {
    // The hour is added before the split into fields, so date changes carry over: 23:30 on 31
    // December gives 00:30 on 1 January.
    const auto t = dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::shared_ptr<corvane::SessionContext> make_context(const std::optional<Value>& db_config,
                                                      const std::string& use_schema_name,
                                                      std::shared_ptr<SessionStorageBackend> storage_backend) {
    // A supplied backend wins; the database config and schema name are then ignored.
    if (storage_backend) return std::make_shared<corvane::SessionContext>(std::move(storage_backend));
    return std::make_shared<corvane::SessionContext>(db_config, use_schema_name);
}

}  // namespace

SessionHost::SessionHost(SessionHostOptions options)
    : SessionHost(std::move(options.db_config), std::move(options.use_schema_name), std::move(options.storage_backend)) {}

// Both initializers read storage_backend and neither moves from it, so the result does not depend
// on the order in which the class declares the two members.
SessionHost::SessionHost(std::optional<Value> db_config, std::string use_schema_name,
                         std::shared_ptr<SessionStorageBackend> storage_backend)
    : session_server_db_config(storage_backend ? std::nullopt : db_config),
      SessionContext(make_context(db_config, use_schema_name, storage_backend)) {}

SessionHost::~SessionHost() = default;

void SessionHost::corvane_attach(WebSocketRPCServerProtocol& conn) {
    // Only the address is kept, so the connection must outlive every later call of peer().
    protocol_ = &conn;
    conn.set_session_context(SessionContext);
}

// The caller must keep the returned lock in a named variable until its work is done. The mutex is
// recursive because isLoggedIn, for one, holds it while startSessionIfNotStarted takes it again on
// the same thread.
std::unique_lock<std::recursive_mutex> SessionHost::session_calls_lock() { return std::unique_lock(session_calls_); }

std::string SessionHost::peer() const { return protocol_ ? protocol_->peer() : std::string(); }

// ---- hooks ------------------------------------------------------------------------------------

bool SessionHost::_authenticate_user(const std::string&, const std::string&) { return false; }

// A missing backend counts as no user management, so callers that test this first can use
// _get_backend() without a null check.
bool SessionHost::_has_user_management() {
    auto backend = _get_backend();
    return backend && backend->supports_user_management();
}

std::shared_ptr<SessionStorageBackend> SessionHost::_get_backend() { return SessionContext->_backend; }

bool SessionHost::isCompanyCreated() { return false; }

// ---- session calls ----------------------------------------------------------------------------

void SessionHost::startSessionIfNotStarted(const Value& sessionid) {
    const auto& token = detail::text_argument(sessionid, "sessionid");
    auto lock = session_calls_lock();
    // No test for a running session is made here: the context gets the token, a fresh expiry and
    // the peer on each call.
    SessionContext->start(token, expiry_text_in_one_hour(), peer());
}

Value SessionHost::getSessionId() {
    auto lock = session_calls_lock();
    auto token = SessionContext->getSessionId();
    return token ? Value(*token) : Value();
}

std::string SessionHost::getNewSessionId() { return SessionContext->generateSessionId(); }

Value SessionHost::isLoggedIn(const Value& sessionid) {
    detail::text_argument(sessionid, "sessionid");
    auto lock = session_calls_lock();
    startSessionIfNotStarted(sessionid);
    const bool logged_in = SessionContext->isLoggedIn();
    // login_succeeded and login_failed store both of these keys.
    Value url = SessionContext->get(logged_in ? "afterLoginUrl" : "loginPageUrl");
    Value user = logged_in ? SessionContext->getUserProfile() : LoginStatus::no_user();
    return LoginStatus::make(logged_in, isCompanyCreated(), std::move(user), std::move(url));
}

void SessionHost::logOut() {
    auto lock = session_calls_lock();
    SessionContext->loggedOff();
}

}  // namespace corvane

// The thirteen browser calls, in the order a connection registers them.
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
// registerLoginInternal is not listed, so a browser reaches it only through registerLogin, which
// turns its exceptions into answers.
CORVANE_METHOD(corvane::SessionHost, registerLogin, "sessionid", "username", "password", "first", "middle", "last",
               "email", "street", "city", "country");
CORVANE_METHOD(corvane::SessionHost, registerLoginShort, "sessionid", "username", "password", "email");
