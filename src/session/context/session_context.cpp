// SessionContext: construction, the session record (start, stop, login state, updates) and
// one-time tokens. Variables, the current user, the profile and permissions live in
// session_context_user.cpp.

#include <corvane/session/session_context.hpp>

#include "session/context/session_context_log.hpp"
#include "session/context/start_arguments.hpp"

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/errors.hpp>

namespace corvane {

using detail::session_context_logger;
using detail::text_or_none;

namespace {

// Accepts the flag as the number 1 or as the boolean true; a record without it counts as not
// logged in.
bool login_flag_set(const Value& record) {
    auto flag = record.find("is_loggedIn");
    return flag != record.end() && (*flag == 1 || *flag == true);
}

/// The record's expiry, when it holds a date-time; a record without one never expires.
std::optional<dbtidy::DateTime> expiry_of(const Value& record) {
    auto e = record.find("expiry_time");
    if (e == record.end() || !e->is_string()) return std::nullopt;
    return dbtidy::DateTime::parse(e->get_ref<const std::string&>());
}

bool expired(const Value& record) {
    auto expiry = expiry_of(record);
    // The expiry moment itself counts as expired: a record that expires at 12:00:00 is out once
    // the clock reads 12:00:00. The comparison uses local time, as the expiry is written in local
    // time.
    return expiry && !(*expiry > dbtidy::DateTime::now_local());
}

}  // namespace

// Settles storage, schema and config before the members are initialised. A backend passed in wins:
// the schema is then kept as given and db_config is dropped, so such a context cannot open a
// database connection. Otherwise a db_config leads to MySQL storage and its absence to storage in
// memory.
SessionContext::Choice SessionContext::choose(std::optional<Value> db_config, std::string schema,
                                              std::shared_ptr<SessionStorageBackend> backend) {
    session_context_logger()->debug("SessionContext __init__ called");
    if (backend) return {std::move(backend), std::move(schema), std::nullopt, std::nullopt};
    schema = _sanitize_schema_name(schema);
    auto built = _build_default_backend(db_config, schema);
    OptionalText connector;
    if (db_config) connector = "mysqlconnector";
    return {std::move(built), std::move(schema), std::move(db_config), std::move(connector)};
}

SessionContext::SessionContext(std::optional<Value> db_config, std::string use_schema_name,
                               std::shared_ptr<SessionStorageBackend> storage_backend)
    : SessionContext(choose(std::move(db_config), std::move(use_schema_name), std::move(storage_backend))) {}

// A null pointer is accepted: choose() then has neither backend nor config and builds the
// in-memory storage.
SessionContext::SessionContext(std::shared_ptr<SessionStorageBackend> storage_backend)
    : SessionContext(std::nullopt, "brenholt", std::move(storage_backend)) {}

SessionContext::SessionContext(Choice choice)
    : _backend(std::move(choice.backend)),
      use_schema_name(std::move(choice.schema)),
      db_config(std::move(choice.db_config)),
      Connector(std::move(choice.connector)) {}

// Closes the session record through stop(). That call leaves SessionId set, so a context stopped
// by hand and then destroyed reaches mark_closed twice with the same id.
SessionContext::~SessionContext() {
    session_context_logger()->debug("SessionContext: del");
    try {
        stop();
    } catch (...) {
        // A destructor has no caller to hand the error to; the protocol's close handling has
        // already stopped the session and logged what failed there.
    }
}

void SessionContext::start(const std::string& sessionid, const OptionalText& expiry, const std::string& peer) {
    std::lock_guard starting(start_mutex_);
    {
        std::lock_guard lock(ids_mutex_);
        SessionId = sessionid;
    }
    const auto until = expiry ? detail::parse_session_expiry(*expiry) : std::nullopt;
    const auto p = detail::split_peer(peer);
    const auto expiry_kept = expiry_on_reopening(sessionid, until);
    std::string db_id = _backend->start_session(sessionid, expiry_kept, p.host, p.host_type, p.port);
    {
        std::lock_guard lock(ids_mutex_);
        DbSessionId = db_id;
    }
    session_context_logger()->debug("Session started/resumed. DbSessionId: {}", db_id);
}

SessionStorageBackend::Expiry SessionContext::expiry_on_reopening(const std::string& sessionid,
                                                                   SessionStorageBackend::Expiry requested) {
    auto record = _backend->get_session(sessionid);
    if (!record || !login_flag_set(*record)) return requested;
    // Reopening a record gives it a new expiry; without this a login that has run out would
    // come back to life whenever its token is started again.
    if (expired(*record)) {
        _backend->mark_logged_out(sessionid);
        return requested;
    }
    // A login made with "remember" has no expiry: the start of every later call on its
    // session must not give it one, or the login would end after an idle hour.
    auto expiry = record->find("expiry_time");
    if (expiry == record->end() || expiry->is_null()) return std::nullopt;
    return requested;
}

void SessionContext::stop() {
    session_context_logger()->debug("SessionContext: stop");
    if (auto sid = getSessionId()) _backend->mark_closed(*sid);
}

// Marks the record and checks no credentials, so the caller must have done that. Before start()
// there is no id and the call does nothing.
void SessionContext::login(std::nullptr_t) {
    auto sid = getSessionId();
    if (!sid) return;
    session_context_logger()->debug("login: {}", text_or_none(getDbSessionId()));
    _backend->mark_logged_in(*sid);
}

void SessionContext::loggedOff() {
    auto sid = getSessionId();
    if (!sid) return;
    session_context_logger()->debug("logging off: {}", text_or_none(getDbSessionId()));
    _backend->mark_logged_out(*sid);
}

// Asks the storage on each call, so a change made through another context on the same record is
// seen. A login past its expiry answers false even while its flag is still set.
bool SessionContext::isLoggedIn() {
    auto sid = getSessionId();
    if (!sid) return false;
    auto record = _backend->get_session(*sid);
    return record && login_flag_set(*record) && !expired(*record);
}

// Like the other update calls, this is silently skipped before start() has set an id.
void SessionContext::updateExpiry(std::nullptr_t, const SessionStorageBackend::Expiry& expiry) {
    if (auto sid = getSessionId()) _backend->update_expiry(*sid, expiry);
}

void SessionContext::updateUsername(std::nullptr_t, const std::string& username) {
    if (auto sid = getSessionId()) _backend->update_username(*sid, username);
}

// The type goes before the host here, whereas start_session takes the host first. All three
// arguments share one type, so a swap would compile.
void SessionContext::updateIPaddress(std::nullptr_t, const OptionalText& peer_host_type, const OptionalText& peer_host,
                                     const OptionalText& peer_port) {
    if (auto sid = getSessionId()) _backend->update_ip_address(*sid, peer_host_type, peer_host, peer_port);
}

void SessionContext::openConnection(std::nullptr_t) {
    if (auto sid = getSessionId()) _backend->mark_opened(*sid);
}

std::string SessionContext::generateSessionId() { return _backend->generate_session_id(); }

bool SessionContext::validateNewSessionId(const std::string& new_sessionid) {
    // Issued tokens are 64 characters; anything else cannot be one, so the storage is spared.
    if (new_sessionid.size() != 64) return false;
    return _backend->consume_session_id(new_sessionid);
}

// Returns a copy made under the lock, so the caller can go on using it while start() replaces the
// member.
OptionalText SessionContext::getSessionId() const {
    std::lock_guard lock(ids_mutex_);
    return SessionId;
}

OptionalText SessionContext::getDbSessionId() const {
    std::lock_guard lock(ids_mutex_);
    return DbSessionId;
}

}  // namespace corvane
