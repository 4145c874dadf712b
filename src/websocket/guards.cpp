/*
 * Enforces login and permission guards by throwing `Error` when the connection's session does not
 * satisfy them. The same check runs either directly on the calling thread or on the thread pool,
 * where a slow session storage does not stall the loop.
 */
#include "websocket/marks_internal.hpp"
#include "websocket/runtime/thread_pool.hpp"

#include <corvane/errors.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include <typeinfo>

namespace corvane::detail {
namespace {

std::shared_ptr<SessionServices> session_or_refuse(const WebSocketRPCServerProtocol& conn) {
    auto session = conn.session_context();
    if (!session) {
        const std::string name = class_name_of(conn);
        throw Error(name + " doesn't support Session Management! Please derive " + name + " from SessionHost.");
    }
    return session;
}

void check_session(SessionServices& session, const Guard& guard) {
    if (guard.kind == Guard::Kind::login_required) {
        if (!session.isLoggedIn()) throw Error("Access denied!");
        return;
    }
    // Every other kind needs a login and the permission, asked in that order, so a logged-out user
    // gets "Not logged in!".
    if (!session.isLoggedIn()) throw Error("Not logged in!");
    if (!session.isPermittedToPerform(guard.action)) throw Error("You are not allowed to " + guard.action);
}

// A coroutine of its own rather than a capturing lambda: its arguments live in its frame.
Task<void> check_on_pool(std::shared_ptr<SessionServices> session, Guard guard) {
    check_session(*session, guard);
    co_return;
}

}  // namespace

std::string class_name_of(const WebSocketRPCServerProtocol& conn) {
    std::string name = boost::core::demangle(typeid(conn).name());
    // The bare class name: no namespaces (template arguments may hold "::" too).
    auto end = name.find('<');
    // Searching back from the first '<' turns "app::Chat<app::Room>" into "Chat<app::Room>" rather
    // than "Room>". Without a '<', `end` is npos and the whole name is searched.
    auto at = name.rfind("::", end);
    return at == std::string::npos ? name : name.substr(at + 2);
}

void check_guard(const WebSocketRPCServerProtocol& conn, const Guard& guard) {
    check_session(*session_or_refuse(conn), guard);
}

Task<void> check_guard_off_loop(const WebSocketRPCServerProtocol& conn, Guard guard) {
    // Fetched before the switch to the pool, so a missing session throws without using a pool
    // thread, and the pool works on the shared session, never on `conn`. A refusal there is
    // rethrown at the `co_await`.
    auto session = session_or_refuse(conn);
    co_await boost::asio::co_spawn(thread_pool(), check_on_pool(std::move(session), std::move(guard)),
                                   boost::asio::use_awaitable);
}

}  // namespace corvane::detail
