// A marked server class that keeps its session in a SessionContext: the protocol's login
// check and the guards ask the context, so logging in through it opens the guarded calls.

#include <corvane/session/session_context.hpp>

#include "support/fake_connection.hpp"

#include <corvane/marks.hpp>
#include <corvane/session/storage/in_memory_session_storage.hpp>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

/// Every connection of the test server shares one storage, as connections of a real server
/// share their MySQL storage.
std::shared_ptr<InMemorySessionStorage> shared_storage() {
    static auto storage = std::make_shared<InMemorySessionStorage>();
    return storage;
}

class AuditorSession : public SessionContext {
public:
    using SessionContext::SessionContext;
    FunctionList getCurrentUsersFunctions() override { return {"audit"}; }
};

class Ledger : public WebSocketRPCServerProtocol {
public:
    Ledger() : session(std::make_shared<AuditorSession>(shared_storage())) { set_session_context(session); }

    int balance() { return 42; }
    std::string audit(std::string account) { return "audited " + account; }
    std::string hello() { return "hello"; }

    std::shared_ptr<AuditorSession> session;
};
CORVANE_CLASS(Ledger);
CORVANE_METHOD(Ledger, balance).login_required();
CORVANE_METHOD(Ledger, audit, "account").permitted_to("audit");
CORVANE_METHOD(Ledger, hello);

class Till : public Ledger {
public:
    int total() { return 7; }
};
CORVANE_CLASS(Till, corvane::require_auth);
CORVANE_METHOD(Till, total);

template <class C>
struct Connected : FakeConnection<C> {
    Connected() : FakeConnection<C>(make_connection<C>()) {}
    Value ask(const std::string& name, Value args = Value::object()) {
        auto& frames = this->transport->frames;
        this->send_value(call(name, std::move(args), static_cast<int>(frames.size()) + 1));
        return this->wait_messages(frames.size() + 1).back();
    }
};

TEST(ProtocolWithSessionContext, GuardedCallsOpenAfterLoginAndCloseAfterLogout) {
    Connected<Ledger> c;
    const std::string token(64, '1');
    c.conn->session->start(token, std::nullopt, c.transport->peer());

    EXPECT_EQ(c.ask("Ledger.hello")["return"], "hello");
    EXPECT_EQ(c.ask("Ledger.balance")["error"], "Access denied!");
    EXPECT_EQ(c.ask("Ledger.audit", {{"account", "a1"}})["error"], "Not logged in!");

    c.conn->session->login(nullptr);
    EXPECT_EQ(c.ask("Ledger.balance")["return"], 42);
    EXPECT_EQ(c.ask("Ledger.audit", {{"account", "a1"}})["return"], "audited a1");

    // A logout through another connection of the same token closes this one's calls too.
    Connected<Ledger> other;
    other.conn->session->start(token, std::nullopt, other.transport->peer());
    other.conn->session->loggedOff();
    EXPECT_EQ(c.ask("Ledger.balance")["error"], "Access denied!");
}

TEST(ProtocolWithSessionContext, RequiredLoginAndCloseGoThroughTheContext) {
    Connected<Till> c;
    const std::string token(64, '2');
    c.conn->session->start(token, std::nullopt, c.transport->peer());
    EXPECT_EQ(c.ask("Till.total")["error"], "Access denied! Login required.");
    c.conn->session->login(nullptr);
    EXPECT_EQ(c.ask("Till.total")["return"], 7);

    EXPECT_EQ((*shared_storage()->get_session(token))["is_closed"], 0);
    c.transport->open = false;
    c.conn->onClose(true, 1000, "");
    c.run_until([&] { return (*shared_storage()->get_session(token))["is_closed"] == 1; });
    EXPECT_EQ((*shared_storage()->get_session(token))["is_closed"], 1) << "closing the connection stops the session";
}

}  // namespace
}  // namespace corvane
