// Login through "SessionHost.validateLogin": the token gate, the storage path over both
// storages, the custom path, and the serialisation of one connection's session calls.

#include <corvane/session/session_host.hpp>

#include "session/host/host_fixture.hpp"
#include "support/log_capture.hpp"


#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace corvane {
namespace {

using test::AccountsApp;
using test::HostConnection;
using test::login_args;
using test::Store;

// Expected info lines are compared as exact lists, so a new info message under this logger makes
// these tests fail.
const std::string host_logger = "corvane.session.SessionHost";

Value login_result(bool valid, bool correct, const std::string& url) {
    return {{"isValidUser", valid}, {"isPasswordCorrect", correct}, {"afterLoginUrl", url}};
}

// Runs each test on a fresh storage with two accounts: "alice" with a password, and "nopass" whose
// stored hash is empty.
class Login : public test::HostStoreTest {
protected:
    void SetUp() override {
        HostStoreTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the code
        // below would go on without a database.
        if (IsSkipped()) return;
        // Built here and not as a plain member, because the AccountsApp constructor reads
        // AccountsStore, which the base SetUp has only just filled.
        conn_.emplace();
        add_account(host().backend(), "alice", "wonder land", "alice@x.test");
        add_account(host().backend(), "nopass", "", "nopass@x.test");
    }
    Value login(const std::string& token, const std::string& user, const std::string& password, bool remember = false) {
        return host().ret("validateLogin", login_args(token, user, password, remember));
    }
    Value status(const std::string& token) { return host().ret("isLoggedIn", {{"sessionid", token}}); }

    HostConnection<AccountsApp>& host() { return *conn_; }

    std::optional<HostConnection<AccountsApp>> conn_;
    test::LogCapture log_;
};

TEST_P(Login, RoadOfALoginFromTokenToLogout) {
    const std::string token = host().new_token();
    EXPECT_EQ(host().ask("AccountsApp.secret")["error"], "Access denied!") << "the connection's session is the host's";
    EXPECT_EQ(status(token)["isLoggedIn"], false);

    EXPECT_EQ(login(token, "alice", "wonder land"), login_result(true, true, "/home"));
    // "not found: False" is the line for a user who was found; the value is the answer to "not
    // found".
    EXPECT_EQ(log_.texts(host_logger, spdlog::level::info),
              (std::vector<std::string>{"user alice not found: False", "Login complete. Remember: False"}));

    Value logged_in = status(token);
    EXPECT_EQ(logged_in["isLoggedIn"], true);
    EXPECT_EQ(logged_in["afterLoginUrl"], "/home");
    EXPECT_EQ(logged_in["user"]["username"], "alice");
    EXPECT_EQ(logged_in["user"]["city"], "Oxford");
    EXPECT_EQ(logged_in["user"]["functions"], Value::array());
    EXPECT_EQ(host().ask("AccountsApp.secret")["return"], "for logged-in eyes");

    // Another connection that starts the same token shares the login.
    HostConnection<AccountsApp> other;
    // The login belongs to the token's stored session, not to the connection, and both connections
    // use the storage named in AccountsStore.
    EXPECT_EQ(other.ret("isLoggedIn", {{"sessionid", token}})["isLoggedIn"], true);

    // logOut takes no token: it acts on the session this connection has started.
    EXPECT_EQ(host().ret("logOut"), nullptr);
    Value logged_out = status(token);
    EXPECT_EQ(logged_out["isLoggedIn"], false);
    // "/login" is the currentUrl that login_args passes, so the target goes back from "/home" to
    // it.
    EXPECT_EQ(logged_out["afterLoginUrl"], "/login");
    EXPECT_EQ(logged_out["user"], LoginStatus::no_user());
    EXPECT_EQ(host().ask("AccountsApp.secret")["error"], "Access denied!");

    // The token passed the gate once: a new login on it goes through the mark.
    EXPECT_EQ(login(token, "alice", "wonder land"), login_result(true, true, "/home"));
}

TEST_P(Login, GateRefusesTokensTheServerDidNotIssue) {
    // One token that was never issued, one that is too short to be mistaken for it, and an issued
    // one with a character added.
    const std::vector<std::string> tokens{std::string(64, 'f'), "short", host().new_token() + "0"};
    for (const auto& token : tokens) {
        status(token);  // creates a record for any token
        log_.clear();
        // The name and password are right, yet the answer is the same as for an unknown user, so a
        // refusal at the gate tells nothing about the account.
        EXPECT_EQ(login(token, "alice", "wonder land"), login_result(false, false, "/login")) << token;
        EXPECT_TRUE(log_.texts(host_logger, spdlog::level::info).empty()) << "no account was looked up";
        Value after = status(token);
        EXPECT_EQ(after["isLoggedIn"], false);
        EXPECT_EQ(after["afterLoginUrl"], nullptr) << "no session variable was written";
    }
}

TEST_P(Login, FreshTokenIsUsedUpByItsFirstAttempt) {
    const std::string token = host().new_token();
    EXPECT_EQ(login(token, "alice", "wrong"), login_result(true, false, "/login"));
    // The variable is read through the session the connection has open, which shows that a failed
    // attempt that passed the gate does write it, unlike a refused token.
    EXPECT_EQ(host().backend().get_variable(host().conn->SessionContext->getDbSessionId().value(), "afterLoginUrl"), "/login");
    // Tries to consume the token directly; false shows that the first login has already done so.
    // The next login therefore passes by the mark on the session and not by the token being fresh.
    EXPECT_FALSE(host().backend().consume_session_id(token)) << "the gate used the token up";
    EXPECT_EQ(login(token, "alice", "wonder land"), login_result(true, true, "/home")) << "marked: passes again";
}

TEST_P(Login, FailedAttempts) {
    struct Case {
        std::string user, password;
        Value want;
        std::string info;
    };
    // The cases differ in isValidUser: true for a wrong password, false for an unknown name.
    // "nopass" shows that an empty password does not match an empty stored hash.
    const std::vector<Case> cases{
        {"alice", "Wonder land", login_result(true, false, "/login"), "user alice not found: False"},
        {"bob", "wonder land", login_result(false, false, "/login"), "user bob not found: True"},
        {"nopass", "", login_result(true, false, "/login"), "user nopass not found: False"},
    };
    for (const auto& k : cases) {
        // A new token for each case, so that no case gets through the gate on the mark left by an
        // earlier one.
        const std::string token = host().new_token();
        log_.clear();
        EXPECT_EQ(login(token, k.user, k.password), k.want) << k.user;
        // The list must hold this one line, which also rules out a "Login complete" entry.
        EXPECT_EQ(log_.texts(host_logger, spdlog::level::info), std::vector<std::string>{k.info});
        Value after = status(token);
        EXPECT_EQ(after["isLoggedIn"], false) << k.user;
        EXPECT_EQ(after["afterLoginUrl"], "/login") << k.user;
    }
}

TEST_P(Login, FailedAttemptLeavesALoggedInSessionLoggedIn) {
    const std::string token = host().new_token();
    login(token, "alice", "wonder land");
    // The wrong password is reported as such, but it does not end the login already stored for the
    // session.
    EXPECT_EQ(login(token, "alice", "nope"), login_result(true, false, "/login"));
    EXPECT_EQ(status(token)["isLoggedIn"], true);
}

TEST_P(Login, ByEmailRecordsTheAccountsUserName) {
    const std::string token = host().new_token();
    EXPECT_EQ(login(token, "alice@x.test", "wonder land"), login_result(true, true, "/home"));
    // Login accepts the address, but the session must store "alice": later profile lookups go by
    // user name and would miss with the address.
    EXPECT_EQ((*host().backend().get_session(token))["user_name"], "alice");
    EXPECT_EQ(status(token)["user"]["email"], "alice@x.test") << "the profile is found by user name";
}

TEST_P(Login, RememberDecidesTheExpiry) {
    const std::string remembered = host().new_token();
    login(remembered, "alice", "wonder land", true);
    // A null expiry stands for a remembered login without an end; the plain login below gets one
    // hour.
    EXPECT_EQ((*host().backend().get_session(remembered))["expiry_time"], nullptr);

    const std::string plain = host().new_token();
    // Taken before the login, so the time the call needs adds to the measured span. The minute on
    // either side of the hour leaves room for that and for rounding.
    const auto before = std::chrono::system_clock::now();
    login(plain, "alice", "wonder land", false);
    auto expiry = dbtidy::DateTime::parse((*host().backend().get_session(plain))["expiry_time"].get<std::string>());
    ASSERT_TRUE(expiry);
    const auto in_hour = expiry->to_time_point() - before;
    EXPECT_GT(in_hour, std::chrono::minutes(59));
    EXPECT_LE(in_hour, std::chrono::minutes(61));
}

TEST_P(Login, DebugLineNeverShowsATokenAndRemembersTruthValues) {
    const std::string token = host().new_token();
    Value args = login_args(token, "alice", "wonder land");
    args["remember"] = "yes";  // taken by its truth value
    EXPECT_EQ(host().ret("validateLogin", args), login_result(true, true, "/home"));
    EXPECT_EQ((*host().backend().get_session(token))["expiry_time"], nullptr);
    // Goes through the captured records of all levels, not just the debug line, in search of the
    // token.
    for (const auto& r : log_.records()) EXPECT_EQ(r.text.find(token), std::string::npos) << r.text;
    EXPECT_EQ(log_.texts(host_logger, spdlog::level::debug).size(), 1u);
}

// Every Login test runs twice, with the suffix Memory or MySQL from store_name.
INSTANTIATE_TEST_SUITE_P(SessionHost, Login, ::testing::Values(Store::memory, Store::mysql), test::store_name);

TEST(SessionHostCustomLogin, HookDecides) {
    {
        HostConnection<test::PlainApp> c;  // the class's own hook admits nobody
        EXPECT_EQ(c.ret("validateLogin", login_args(c.new_token(), "carol", "letmein")),
                  login_result(false, false, "/login"));
    }
    HostConnection<test::CustomApp> c;
    const std::string token = c.new_token();
    // A class without accounts answers false for both fields on a wrong password, since its hook
    // gives one yes or no and cannot tell an unknown user from a wrong password.
    EXPECT_EQ(c.ret("validateLogin", login_args(token, "carol", "nope")), login_result(false, false, "/login"));
    // Uses the same token as the refused attempt, so the mark on the session works on the custom
    // path as well.
    EXPECT_EQ(c.ret("validateLogin", login_args(token, "carol", "letmein")), login_result(true, true, "/home"));
    Value status = c.ret("isLoggedIn", {{"sessionid", token}});
    EXPECT_EQ(status["isLoggedIn"], true);
    EXPECT_EQ(status["user"]["username"], "carol");
    // The credentials are those the hook accepts, so the refusal comes from the token "x".
    EXPECT_EQ(c.ret("validateLogin", login_args("x", "carol", "letmein")), login_result(false, false, "/login"));
}

// A host whose credential check holds until the test lets it go: the login is then between
// the start of its session and the writes that log that session in.
class PausingHost : public SessionHost {
public:
    // Reports that the check has been reached, then holds the login thread. Waiting gives up the
    // mutex, which is what lets wait_paused and release get in. After 30 seconds it goes on by
    // itself, so a broken test fails instead of hanging.
    bool _authenticate_user(const std::string&, const std::string&) override {
        std::unique_lock lock(mutex_);
        paused_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return true;
    }
    void wait_paused() {
        std::unique_lock lock(mutex_);
        // The predicate covers the case that the login paused before this call: the flag is
        // already set and no notification needs to arrive.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return paused_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are read and written under mutex_, as two threads share them.
    bool paused_ = false, released_ = false;
};

// A call on the same connection that starts another token while a login is under way must not
// receive that login.
TEST(SessionHostConcurrency, ALoginIsNotCarriedOverToATokenStartedMeanwhile) {
    // Declared before the futures and so destroyed after them: a future from std::async waits for
    // its thread, which still uses the host.
    PausingHost host;
    const std::string victim = host.getNewSessionId();
    const std::string intruder(64, 'e');

    // launch::async forces a thread of its own. A deferred call would not run before get(), and
    // wait_paused would wait in vain.
    auto login = std::async(std::launch::async, [&] { return host.validateLogin(victim, "carol", "pw", false, "/l", "/h"); });
    // Makes sure the login is inside its credential check before the second token is started;
    // otherwise the order of the two would be left to chance.
    host.wait_paused();
    auto intrusion = std::async(std::launch::async, [&] { host.startSessionIfNotStarted(intruder); });
    // With the calls serialised the intrusion waits for the login; give it ample time to get
    // ahead of the login if it could.
    intrusion.wait_for(std::chrono::milliseconds(500));
    // Must come before both get() calls: the login waits for it, and the intrusion waits for the
    // login.
    host.release();
    EXPECT_EQ(login.get()["isPasswordCorrect"], true);
    intrusion.get();

    auto& storage = *host._get_backend();
    EXPECT_EQ((*storage.get_session(victim))["is_loggedIn"], 1);
    EXPECT_EQ((*storage.get_session(victim))["user_name"], "carol");
    auto intruder_record = storage.get_session(intruder);
    ASSERT_TRUE(intruder_record);
    // If the second start had switched the host's current session during the pause, the login
    // would have been written to this record instead of the victim's.
    EXPECT_EQ((*intruder_record)["is_loggedIn"], 0) << "the intruder's session got the victim's login";
    EXPECT_EQ((*intruder_record)["user_name"], nullptr);
}

}  // namespace
}  // namespace corvane
