// The in-memory session host: construction, filling the store, the two hooks, and the marks
// that make its calls browser-callable.
#include <corvane/session/simple_session_host.hpp>

#include "session/host/text_argument.hpp"
#include "session/simple_host/server_user_store.hpp"
#include "session/simple_host/simple_host_log.hpp"
#include "session/simple_host/store_backed_storage.hpp"
#include "session/simple_host/unicode_lower.hpp"
#include "session/storage/quoted_literal.hpp"
#include "websocket/marks_internal.hpp"

#include <corvane/marks.hpp>
#include <corvane/password_hash.hpp>
#include <corvane/protocol.hpp>

#include <cstdlib>
#include <string_view>
#include <typeindex>
#include <vector>

namespace corvane {
namespace detail {

const log::Logger& simple_host_logger() {
    // Created at the first call, which the language makes thread-safe, and not at program start,
    // so the order in which static objects are set up does not matter.
    static const log::Logger instance = log::get("corvane.session.SimpleSessionHost");
    return instance;
}

}  // namespace detail

namespace {

// Keeps empty parts and returns at least one: "a::b" gives "a", "" and "b", and "" gives a single
// empty part. load_users_from_env relies on this when it reads fields[0]. The parts are views into
// the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// The storage receives a function rather than the store itself, because the store must not be
// bound while the object is still being constructed. The lambda holds this, so the storage must
// not look up users after the host is gone.
SimpleSessionHost::SimpleSessionHost()
    : SessionHost(SessionHostOptions{.storage_backend = std::make_shared<detail::StoreBackedSessionStorage>(
                                         [this]() -> UserStore& { return _user_store(); })}) {}

UserStore& SimpleSessionHost::_user_store() {
    // Bound on first use, when the object's class is the application's class: every object of
    // that class, connections and the one that starts the server alike, gets the same store.
    // An object of an unmarked subclass starts a server of the marked class: it shares the
    // store of that class.
    std::call_once(store_bound_, [this] {
        const auto* conn = dynamic_cast<const WebSocketRPCServerProtocol*>(this);
        store_ = detail::server_user_store(conn ? detail::served_class(*conn) : std::type_index(typeid(*this)));
    });
    return *store_;
}

void SimpleSessionHost::add_user(const std::string& username, const std::string& plain_password,
                                 const std::string& email, const std::string& first, const std::string& middle,
                                 const std::string& last, const NamedFields& extra) {
    _user_store().add_user(username, plain_password, email, first, middle, last, extra);
    // The log gets the user name only, never the password.
    detail::simple_host_logger()->info("User {} added to SimpleSessionHost", detail::quoted_literal(username));
}

void SimpleSessionHost::load_users_from_env() {
    const char* raw = std::getenv("CORVANE_USERS");
    std::string_view value = detail::strip_unicode_space(raw ? raw : "");
    if (value.empty()) return;
    for (std::string_view entry : split(value, ',')) {
        entry = detail::strip_unicode_space(entry);
        auto fields = split(entry, ':');
        if (fields.size() < 3) {
            // Only the user name: the rest of a malformed entry may be a password.
            detail::simple_host_logger()->warn("Skipping malformed CORVANE_USERS entry: {}",
                                               detail::quoted_literal(fields[0]));
            continue;
        }
        std::string username(fields[0]);
        add_user(username, std::string(fields[1]), std::string(fields[2]));
        detail::simple_host_logger()->info("Loaded user {} from CORVANE_USERS env var",
                                           detail::quoted_literal(username));
    }
}

// Accepts a user name or an e-mail address. An unknown user, a record without a password and one
// whose password is not text are all plain refusals, not errors.
bool SimpleSessionHost::_authenticate_user(const std::string& username, const std::string& password) {
    auto record = _user_store().get_by_username_or_email(username);
    if (!record) return false;
    auto stored = record->find("password");
    if (stored == record->end() || !stored->is_string()) return false;
    // check_password never lets a value that is not a bcrypt hash verify.
    return check_password(password, stored->get_ref<const std::string&>());
}

bool SimpleSessionHost::_has_user_management() { return true; }

Value SimpleSessionHost::checkIfUsernameExists(const Value& username) {
    const std::string& name = detail::text_argument(username, "username");
    auto& store = _user_store();
    // E-mail addresses count as taken too: login finds a user by either, so a name equal to
    // somebody's address would be ambiguous.
    bool exists = store.username_exists(name) || store.email_exists(name);
    return UsernameCheckResult::make(exists, name);
}

}  // namespace corvane

// The argument names below follow the order of the C++ parameters, so a change to a signature must
// be repeated here. add_user, load_users_from_env and the underscore hooks carry no mark in this
// list.
CORVANE_CLASS(corvane::SimpleSessionHost);
CORVANE_METHOD(corvane::SimpleSessionHost, checkIfUsernameExists, "username");
CORVANE_METHOD(corvane::SimpleSessionHost, registerLogin, "sessionid", "username", "password", "first", "middle",
               "last", "email", "street", "city", "country");
CORVANE_METHOD(corvane::SimpleSessionHost, registerLoginShort, "sessionid", "username", "password", "email");
CORVANE_METHOD(corvane::SimpleSessionHost, getUserProfile, "sessionid");
CORVANE_METHOD(corvane::SimpleSessionHost, updateUserProfile, "sessionid", "first", "middle", "last", "email",
               "street", "city", "country", "zip", "line2", "sm_img", "lg_img");
CORVANE_METHOD(corvane::SimpleSessionHost, resetPassword, "sessionid", "reset_password_request_code", "new_password",
               "repeat_password");
CORVANE_METHOD(corvane::SimpleSessionHost, forgotPassword, "sessionid", "email");
