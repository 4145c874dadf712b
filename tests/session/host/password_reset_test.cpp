// Mail settings and password reset: `set_email_config`, "SessionHost.forgotPassword" and
// "SessionHost.resetPassword", with the reset mail sent to the SMTP test server.

#include <corvane/session/session_host.hpp>

#include "session/host/host_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AccountsApp;
using test::HostConnection;
using test::setting;

// Tests look up captured warnings by this name and compare whole lists of texts, so an extra
// warning from the same logger fails them just as a missing one does.
const std::string host_logger = "corvane.session.SessionHost";
const std::string not_configured_warning =
    "Email is not fully configured; password-reset emails will fail until CORVANE_EMAIL_USER/PASSWORD/SERVER are set";
// Environment saves, clears and restores exactly these names. A variable set through it that is
// not listed here would stay set after the scope ends.
const char* const mail_variables[] = {"CORVANE_EMAIL_USER",           "CORVANE_EMAIL_PASSWORD", "CORVANE_EMAIL_SERVER",
                                      "CORVANE_EMAIL_PORT",           "CORVANE_RESET_PASSWORD_EMAIL",
                                      "CORVANE_DOMAIN_NAME"};

/// Sets environment variables for one scope and restores what was there before.
class Environment {
public:
    // All listed variables are cleared before the given values are set, so settings from the shell
    // that runs the tests can't reach a host. An empty list therefore means that none of them is
    // set.
    explicit Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : mail_variables) {
            // The value is copied into a string before unsetenv, since the pointer from getenv
            // need not stay valid afterwards. A variable that was not set gets no entry, while one
            // set to empty text is saved as such.
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value, 1);
    }
    // Clearing comes first, then the saved values go back, so a variable without a saved entry
    // ends up unset again instead of keeping the test's value.
    ~Environment() {
        for (const char* name : mail_variables) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

// Each block has its own Environment and host, so the three cases share nothing but the log.
// Together they fix the order in which a setting is filled: a non-empty argument, then a non-empty
// variable, then the value the host already holds.
TEST(SessionHostMailSettings, ArgumentsThenEnvironmentThenCurrentValues) {
    test::LogCapture log;
    {
        Environment env({});
        SessionHost host;
        host.set_email_config();
        EXPECT_FALSE(host.user || host.password || host.server);
        EXPECT_EQ(host.port, 587);
        EXPECT_EQ(log.texts(host_logger, spdlog::level::warn), std::vector<std::string>{not_configured_warning});
    }
    {
        Environment env({{"CORVANE_EMAIL_USER", "env-user"},
                         {"CORVANE_EMAIL_PASSWORD", ""},
                         {"CORVANE_EMAIL_SERVER", "env.example"},
                         {"CORVANE_EMAIL_PORT", " 2525 "},
                         {"CORVANE_RESET_PASSWORD_EMAIL", "env-from@x.test"},
                         {"CORVANE_DOMAIN_NAME", "https://env.example"}});
        SessionHost host;
        // Set by hand so that there is a current value to fall back on: the argument is absent and
        // the variable is empty, so only this text can be the result.
        host.password = "kept";
        // Drops whatever was logged up to here, so that the check for no warnings below covers
        // only the call that follows.
        log.clear();
        host.set_email_config("", std::nullopt, "arg.example", std::nullopt, std::nullopt, "https://arg.example");
        EXPECT_EQ(host.user, "env-user") << "an empty argument counts as none";
        EXPECT_EQ(host.password, "kept") << "an empty variable counts as unset";
        EXPECT_EQ(host.server, "arg.example");
        // The variable holds " 2525 " with a blank on each side, so surrounding space is accepted
        // in the number.
        EXPECT_EQ(host.port, 2525);
        EXPECT_EQ(host.reset_password_email, "env-from@x.test");
        EXPECT_EQ(host.domain_name, "https://arg.example");
        // User, password and server each came from a different source, yet all three are filled,
        // which is what keeps the warning away.
        EXPECT_TRUE(log.texts(host_logger, spdlog::level::warn).empty());

        host.set_email_config(std::nullopt, std::nullopt, std::nullopt, 25);
        EXPECT_EQ(host.port, 25) << "an argument wins over the variable";
    }
    {
        Environment env({{"CORVANE_EMAIL_USER", "u"}, {"CORVANE_EMAIL_PORT", "25x"}});
        SessionHost host;
        // Text after the digits makes the port invalid: "25x" is refused and not read as 25.
        EXPECT_THROW(host.set_email_config(), ValueError);
        EXPECT_EQ(host.user, "u") << "the settings before the port are applied";
    }
}

// Gives each test a fresh in-memory account store holding one user, alice, and a connection that
// works on it. The store is shared through AccountsStore::backend, so TearDown drops it to keep
// accounts from passing to the next test.
class PasswordReset : public ::testing::Test {
protected:
    void SetUp() override {
        test::AccountsStore::backend = std::make_shared<InMemorySessionStorage>();
        conn_.emplace();
        // create_user takes a finished hash, so the password is hashed here. The last three
        // arguments are first, middle and last name; the middle one is empty, which the greeting
        // in the reset mail depends on.
        host().backend().create_user("alice", hash_password("old"), "alice@x.test", "Alice", "", "Liddell");
    }
    void TearDown() override { test::AccountsStore::backend.reset(); }
    HostConnection<AccountsApp>& host() { return *conn_; }
    // The session id "s" is never started, so neither this call nor reset() needs a running
    // session.
    Value forgot(const std::string& email) { return host().ret("forgotPassword", {{"sessionid", "s"}, {"email", email}}); }
    Value reset(const std::string& code, const std::string& password, const std::string& repeat) {
        return host().ret("resetPassword", {{"sessionid", "s"},
                                            {"reset_password_request_code", code},
                                            {"new_password", password},
                                            {"repeat_password", repeat}});
    }

    // Optional because the connection must not be made before SetUp has put the store in place; a
    // plain member would be built earlier, with the fixture itself. host() is valid only after
    // that.
    std::optional<HostConnection<AccountsApp>> conn_;
    test::LogCapture log_;
};

// Walks through the refusals in the order in which the calls check them, using inputs that would
// break more than one rule to show which rule answers first.
TEST_F(PasswordReset, RefusalsComeBeforeAnyLookup) {
    const std::string not_configured =
        "Email not configured. Call set_email_config() first, or set CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / "
        "CORVANE_EMAIL_SERVER environment variables.";
    Environment env({{"CORVANE_EMAIL_SERVER", "env.example"}});  // read only through set_email_config
    host().conn->user = "u";
    host().conn->password = "p";
    // Two of the three required settings are not enough. Although alice exists, the answer says
    // isValidUser false, because the mail settings are checked before the user is looked up.
    EXPECT_EQ(forgot("alice"), Value({{"isValidUser", false}, {"email", "alice"}, {"error", not_configured}}));

    host().conn->server = "127.0.0.1";
    // With the settings complete, an unknown user gets the same flag but no error text. Comparing
    // the dump also fixes the order of the keys.
    EXPECT_EQ(forgot("nobody").dump(), R"({"isValidUser":false,"email":"nobody"})");
    EXPECT_EQ(reset("", "a", "a"), Value({{"status", "fail"}, {"message", "User not found or invalid reset code"}}));
    // The code "x" was never issued, yet the answer is about the passwords, so they are compared
    // before the code is looked up.
    EXPECT_EQ(reset("x", "a", "b"), Value({{"status", "fail"}, {"message", "Repeated passwords do not match"}}));

    // Storage without accounts is refused before anything else: this host has no mail settings and
    // the two passwords below differ, but both answers name the storage.
    HostConnection<test::PlainApp> plain;
    EXPECT_EQ(plain.ret("forgotPassword", {{"sessionid", "s"}, {"email", "alice"}}).dump(),
              R"({"isValidUser":false,"email":"alice","error":"forgotPassword requires MySQL storage."})");
    EXPECT_EQ(plain.ret("resetPassword", {{"sessionid", "s"},
                                          {"reset_password_request_code", "x"},
                                          {"new_password", "a"},
                                          {"repeat_password", "b"}}),
              Value({{"status", "fail"}, {"message", "resetPassword requires MySQL storage."}}));
}

// ---- with the SMTP test server -----------------------------------------------------------------

std::string unique_login(const std::string& tag) {
    static int counter = 0;
    return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@x.test";
}

// The first message the SMTP test server received in a session logged in as `login`; the
// server writes a session when its connection ends. Null after a generous wait.
Value message_sent_by(const std::string& login) {
    // Scans the whole spool directory every 50 ms for up to 20 seconds, because the file appears
    // some time after the call that sent the mail has answered.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        for (const auto& entry : fs::directory_iterator(setting("CORVANE_TEST_SMTP_SPOOL"))) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            // Parsing with exceptions turned off yields a non-object for a file that is still
            // being written. Such a file is skipped here and read again on the next round.
            Value session = Value::parse(in, nullptr, false);
            if (!session.is_object()) continue;
            for (const auto& a : session["auth"])
                if (a["user"] == login && !session["messages"].empty()) return session["messages"][0];
        }
    }
    return nullptr;
}

// The mail goes out on the test's own thread: OpenSSL keeps per-thread state on the threads
// that use it, and the shared worker threads live until the process ends, which the leak
// checker of the sanitizer build reports.
class PasswordResetMail : public PasswordReset {
protected:
    Value forgot_here(const std::string& email) { return host().conn->forgotPassword("s", email); }

    void SetUp() override {
        CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
        PasswordReset::SetUp();
        login_ = unique_login("reset");
        host().conn->set_email_config(login_, setting("CORVANE_TEST_SMTP_PASSWORD"), setting("CORVANE_TEST_SMTP_HOST"),
                                      587, "reset@x.test", "https://app.test");
    }
    std::string login_;
};

TEST_F(PasswordResetMail, WithoutASenderTheMailHasNoFromHeader) {
    host().conn->reset_password_email = std::nullopt;
    EXPECT_EQ(forgot_here("alice")["isValidUser"], true);
    Value mail = message_sent_by(login_);
    ASSERT_FALSE(mail.is_null());
    EXPECT_EQ(mail["mail_from"], "<>");  // the null sender
    const std::string data = mail["data"];
    EXPECT_NE(data.find("\r\nSubject: Reset your Password!\r\nTo: alice@x.test\r\n\r\n"), std::string::npos) << data;
    EXPECT_EQ(data.find("From:"), std::string::npos) << data;
}

TEST_F(PasswordResetMail, LinkInTheMailSetsTheNewPassword) {
    EXPECT_EQ(forgot_here("alice").dump(), R"({"isValidUser":true,"email":"alice"})") << "echoes what the user typed";
    Value mail = message_sent_by(login_);
    ASSERT_FALSE(mail.is_null());
    EXPECT_EQ(mail["rcpt_tos"], Value({"alice@x.test"}));
    EXPECT_EQ(mail["mail_from"], "reset@x.test");
    const std::string data = mail["data"];
    EXPECT_NE(data.find("Subject: Reset your Password!\r\n"), std::string::npos);
    const std::string lead =
        "Hello Alice Liddell,<br/> You have requested to reset your password! Please "
        "<A href='https://app.test/resetpassword?code=";
    const auto at = data.find(lead);
    ASSERT_NE(at, std::string::npos) << data;
    const std::string code = data.substr(at + lead.size(), 64);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    EXPECT_EQ(data.substr(at + lead.size() + 64, 51), "'>click here</A> to reset your password!\r\n");
    for (const auto& r : log_.records()) EXPECT_EQ(r.text.find(code), std::string::npos) << "logged: " << r.text;

    EXPECT_EQ(reset(code, "new one", "new one"), Value({{"status", "success"}, {"message", "password changed"}}));
    EXPECT_EQ(reset(code, "again", "again")["message"], "User not found or invalid reset code");

    // The link opens a new connection, which logs in with the new password.
    HostConnection<AccountsApp> browser;
    const std::string token = browser.new_token();
    EXPECT_EQ(browser.ret("validateLogin", test::login_args(token, "alice", "new one"))["isPasswordCorrect"], true);
}

TEST_F(PasswordResetMail, FailedSendStillAnswersValidUserAndEmptySiteAddressWarns) {
    host().conn->password = "wrong password";
    host().conn->domain_name = "";
    EXPECT_EQ(forgot_here("alice@x.test").dump(), R"({"isValidUser":true,"email":"alice@x.test"})");
    EXPECT_EQ(log_.texts("corvane.session.Email", spdlog::level::err).size(), 1u);
    EXPECT_EQ(log_.texts(host_logger, spdlog::level::warn),
              std::vector<std::string>{"domain_name is not set: the password-reset link carries no site address"});
}

}  // namespace
}  // namespace corvane
