/*
 * Checks that the login_required and permitted_to marks stand between an incoming call and the
 * function it names. Calls go in as messages through VaultConnection::ask; FakeSession supplies
 * the login and permission answers, and Vault counts its runs, so that a refusal can be told from
 * a function that ran and failed. The session context is attached before the first call, and its
 * state changes only between calls. Further tests cover which thread runs the check and the body,
 * and what the library listing shows for guarded functions.
 */
#include <corvane/marks.hpp>

#include "support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

// Both answers follow logged_in, so logging out also withdraws the permissions without emptying
// the set. The login check runs on a pool thread, hence the atomics; permitted is a plain set, so
// change it only while no call is in flight.
class FakeSession : public SessionServices {
public:
    bool isLoggedIn() override {
        login_thread = std::this_thread::get_id();
        return logged_in;
    }
    bool isPermittedToPerform(const std::string& action) override { return logged_in && permitted.count(action) > 0; }
    void stop() override {}

    std::atomic<bool> logged_in{false};
    std::set<std::string> permitted;
    std::atomic<std::thread::id> login_thread{};
};

// Each method counts its run before doing anything else, so runs also rises when secret throws for
// "boom".
class Vault : public WebSocketRPCServerProtocol {
public:
    std::string secret(std::string key) {
        ++runs;
        if (key == "boom") throw ValueError("no such key");
        return "secret " + key;
    }
    std::string edit(int x) {
        ++runs;
        return "edited " + std::to_string(x);
    }
    Task<std::string> watch(std::string what) {
        ++runs;
        body_thread = std::this_thread::get_id();
        co_return "watching " + what;
    }

    std::atomic<int> runs{0};
    std::atomic<std::thread::id> body_thread{};
};
CORVANE_CLASS(Vault);
CORVANE_METHOD(Vault, secret, "key").login_required().doc("Reads a secret.");
CORVANE_METHOD(Vault, edit, "x").permitted_to("edit");
CORVANE_METHOD(Vault, watch, "what").login_required().doc("Watches.");

struct VaultConnection : FakeConnection<Vault> {
    VaultConnection() : FakeConnection<Vault>(make_connection<Vault>()) {}
    // The awaited count is taken before the loop runs: with no frames yet the call gets id 1 and
    // one message is awaited, on the next call id 2 and two messages. If too few come, the failure
    // is recorded and null returned, so the caller carries on.
    Value ask(const std::string& name, Value args) {
        send_value(call("Vault." + name, std::move(args), static_cast<int>(transport->frames.size()) + 1));
        const auto expected = transport->frames.size() + 1;
        auto m = wait_messages(expected);
        if (m.size() < expected) {
            ADD_FAILURE() << "no answer to Vault." << name;
            return Value();
        }
        return m.back();
    }
};

TEST(Guards, RefusalsAndPassage) {
    enum class Session { none, logged_out, logged_in, permitted };
    struct Case {
        Session session;
        std::string func;
        Value args;
        std::string error;  // empty: the call goes through
        Value result;
    };
    const std::string no_session = "Vault doesn't support Session Management! Please derive Vault from SessionHost.";
    // The wording depends on the mark: when logged out, login_required answers "Access denied!"
    // and permitted_to answers "Not logged in!".
    const std::vector<Case> cases{
        {Session::none, "secret", {{"key", "k"}}, no_session, nullptr},
        {Session::none, "edit", {{"x", 1}}, no_session, nullptr},
        {Session::none, "watch", {{"what", "w"}}, no_session, nullptr},
        {Session::logged_out, "secret", {{"key", "k"}}, "Access denied!", nullptr},
        {Session::logged_out, "watch", {{"what", "w"}}, "Access denied!", nullptr},
        {Session::logged_out, "edit", {{"x", 1}}, "Not logged in!", nullptr},
        {Session::logged_in, "edit", {{"x", 1}}, "You are not allowed to edit", nullptr},
        {Session::logged_in, "secret", {{"key", "k"}}, "", "secret k"},
        {Session::logged_in, "secret", {{"key", "boom"}}, "no such key", nullptr},
        {Session::logged_in, "watch", {{"what", "w"}}, "", "watching w"},
        {Session::permitted, "edit", {{"x", 4}}, "", "edited 4"},
    };
    for (const auto& k : cases) {
        VaultConnection c;
        // With none, no context is attached at all, which gives a different refusal from a session
        // that is logged out.
        if (k.session != Session::none) {
            auto session = std::make_shared<FakeSession>();
            session->logged_in = k.session != Session::logged_out;
            if (k.session == Session::permitted) session->permitted = {"edit"};
            c.conn->set_session_context(session);
        }
        Value reply = c.ask(k.func, k.args);
        if (k.error.empty()) {
            EXPECT_EQ(reply.value("return", Value()), k.result) << k.func << ": " << reply.dump();
            EXPECT_EQ(c.conn->runs, 1) << k.func;
        } else {
            EXPECT_EQ(reply.value("error", Value()), k.error) << k.func << ": " << reply.dump();
            // A refused call never runs the function; a failing one ran once.
            EXPECT_EQ(c.conn->runs, k.error == "no such key" ? 1 : 0) << k.func;
        }
    }
}

TEST(Guards, LoginBetweenTwoCallsLetsTheSecondThrough) {
    VaultConnection c;
    auto session = std::make_shared<FakeSession>();
    c.conn->set_session_context(session);
    EXPECT_EQ(c.ask("secret", {{"key", "a"}})["error"], "Access denied!");
    session->logged_in = true;
    EXPECT_EQ(c.ask("secret", {{"key", "a"}})["return"], "secret a");
    session->permitted = {"edit"};
    EXPECT_EQ(c.ask("edit", {{"x", 2}})["return"], "edited 2");
    session->logged_in = false;
    // "edit" is still in permitted here; the logout alone brings the refusal back.
    EXPECT_EQ(c.ask("edit", {{"x", 2}})["error"], "Not logged in!");
}

TEST(Guards, GuardedAsynchronousMethodStaysOnTheLoop) {
    VaultConnection c;
    auto session = std::make_shared<FakeSession>();
    session->logged_in = true;
    c.conn->set_session_context(session);
    auto entry = c.state().switcher.find("Vault.watch");
    // The guard around watch must not hide that the method is a coroutine.
    EXPECT_TRUE(entry->is_coro);
    EXPECT_EQ(c.ask("watch", {{"what", "x"}})["return"], "watching x");
    // The test thread runs the loop: the body ran there, the login check on the pool.
    EXPECT_EQ(c.conn->body_thread.load(), std::this_thread::get_id());
    EXPECT_NE(session->login_thread.load(), std::this_thread::get_id());
}

TEST(Guards, GuardedFunctionsKeepTheirNamesAndDocs) {
    VaultConnection c;
    c.send_value(call("getPythonFunctionLibrary"));
    c.send_value(call("getPythonFunctionLibraryHelp", Value::object(), 2));
    auto m = c.wait_messages(2);
    // The two replies may come in either order, so they are sorted by id before being indexed; the
    // first call's default id has to sort below 2.
    std::sort(m.begin(), m.end(), [](const Value& a, const Value& b) { return a["callId"] < b["callId"]; });
    EXPECT_EQ(m[0]["return"]["Vault.secret"], Value({"self", "key"}));
    EXPECT_EQ(m[0]["return"]["Vault.watch"], Value({"self", "what"}));
    EXPECT_EQ(m[1]["return"]["Vault.secret"], "Reads a secret.");
    EXPECT_EQ(m[1]["return"]["Vault.edit"], nullptr);
}

}  // namespace
}  // namespace corvane
