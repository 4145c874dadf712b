/*
 * Checks the forgotten-password road on a host object called directly, without a connection or a
 * started session. forgotPassword stores a code for the user and mails it as a link; the tests
 * read the mail back from the test server's spool, cut the code out and hand it to resetPassword.
 * The store is shared by all objects of the class, so the fixture adds its user afresh before each
 * test to bring back the old password. The host's mail settings have to be in place before
 * forgotPassword is called.
 */
#include <corvane/session/simple_session_host.hpp>

#include "session/host/simple_host_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/test_servers.hpp"

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvane {
namespace {

using test::ScopedEnv;
using test::setting;

class ResetApp : public WebSocketRPCServerProtocol, public SimpleSessionHost {};

// The full text expected in the answer when the mail user or the mail server is missing.
const char* const not_configured =
    "Email not configured. Call set_email_config() first or set CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / "
    "CORVANE_EMAIL_SERVER.";

class SimplePasswordReset : public ::testing::Test {
protected:
    void SetUp() override {
        // Adding an existing user replaces the record, so a password changed by an earlier test is
        // "old pw" again here.
        host.add_user("reset-ann", "old pw", "Reset.Ann@x.test", "Ann", "", "Lee");
        host.domain_name = "https://site.test";
        host.reset_password_email = "noreply@site.test";
        // Adding the user writes a log line of its own. Without this, the test that expects no
        // records at all would fail.
        log.clear();
    }
    // Points the host's mail settings at the test SMTP server under a login of its own.
    std::string use_test_smtp(const std::string& tag, const std::string& server_setting = "CORVANE_TEST_SMTP_HOST") {
        // A new login for each call keeps the mails apart in the spool. The caller needs it back
        // to find its mail.
        std::string login = test::unique_smtp_login(tag);
        host.user = login;
        host.password = setting("CORVANE_TEST_SMTP_PASSWORD");
        host.server = setting(server_setting.c_str());
        return login;
    }
    // The session id is a fixed text that belongs to no started session: the code alone entitles
    // the caller to the change.
    Value reset(const std::string& code, const std::string& pw, const std::string& repeat) {
        return host.resetPassword("sid", code, pw, repeat);
    }

    ResetApp host;
    test::LogCapture log;
};

TEST_F(SimplePasswordReset, ForgotPasswordWithoutAccountOrMailSettings) {
    struct Case {
        std::string text;
        std::optional<std::string> user, server;
        Value want;
    };
    // The first row has no mail settings either but gets no "error", so the account is looked up
    // before the settings. The other rows name a known user by name or address and lack the user
    // or the server; an empty server text counts as missing.
    const std::vector<Case> cases{
        {"nobody@x.test", std::nullopt, std::nullopt, {{"isValidUser", false}, {"email", "nobody@x.test"}}},
        {"reset-ann", std::nullopt, "smtp.test",
         {{"isValidUser", false}, {"email", "reset-ann"}, {"error", not_configured}}},
        {"reset.ann@x.test", "u", std::nullopt,
         {{"isValidUser", false}, {"email", "reset.ann@x.test"}, {"error", not_configured}}},
        {"reset-ann", "u", "", {{"isValidUser", false}, {"email", "reset-ann"}, {"error", not_configured}}},
    };
    for (const auto& c : cases) {
        // Both are set in every round, so a value left from the previous row cannot hide a missing
        // one.
        host.user = c.user;
        host.server = c.server;
        EXPECT_EQ(host.forgotPassword("sid", c.text), c.want) << c.text;
    }
    EXPECT_TRUE(log.texts("corvane.session.Email", spdlog::level::err).empty());  // no mail was tried
}

TEST_F(SimplePasswordReset, ResetPasswordRefusals) {
    // Planting a code skips the mail, so this test runs without an SMTP server. The address may be
    // in another case than the record's.
    host._user_store().set_reset_code("reset.ann@x.test", "planted-code");
    struct Case {
        std::string code, pw, repeat, message;
    } cases[] = {
        {"planted-code", "new pw", "New pw", "Repeated passwords do not match"},
        {"unknown-code", "a", "b", "Repeated passwords do not match"},  // the code is not looked at
        {"unknown-code", "new pw", "new pw", "Invalid or expired reset code"},
    };
    // The second row has both an unknown code and differing passwords and is answered with the
    // mismatch. The first differs only in the case of one letter, so the comparison is exact.
    for (const auto& c : cases)
        EXPECT_EQ(reset(c.code, c.pw, c.repeat), (Value{{"status", "fail"}, {"message", c.message}})) << c.message;
    // The mismatch left the code usable.
    EXPECT_EQ(reset("planted-code", "new pw", "new pw"), (Value{{"status", "success"}, {"message", "password changed"}}));
    // Called directly, a wrong argument type is thrown as an exception; through a connection it
    // would arrive as an error envelope.
    EXPECT_THROW(host.resetPassword("sid", 5, "a", "a"), TypeError);
    EXPECT_TRUE(log.records().empty());  // refusals are not logged
}

TEST_F(SimplePasswordReset, ResetLinkMailedAndUsedOnce) {
    CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
    std::string login = use_test_smtp("simple-reset");
    // The e-mail in another case: the mail goes to the address as the record holds it.
    EXPECT_EQ(host.forgotPassword("sid", "RESET.ANN@X.TEST"), (Value{{"isValidUser", true}, {"email", "RESET.ANN@X.TEST"}}));

    Value session = test::smtp_session_of(login);
    ASSERT_FALSE(session.is_null());
    ASSERT_EQ(session["messages"].size(), 1u);
    const Value& mail = session["messages"][0];
    EXPECT_EQ(mail["mail_from"], "noreply@site.test");
    EXPECT_EQ(mail["rcpt_tos"], Value({"Reset.Ann@x.test"}));
    std::string data = mail["data"];
    // The pattern runs from the subject to the empty line that ends the headers, so their order is
    // fixed and nothing may stand between "To" and the body.
    EXPECT_NE(data.find("\r\nSubject: Reset your Password!\r\nFrom: noreply@site.test\r\nTo: Reset.Ann@x.test\r\n\r\n"),
              std::string::npos)
        << data;
    std::smatch m;
    // The greeting uses the stored full name, "Ann Lee" from an empty middle name. The trailing
    // anchor means nothing may follow the sentence.
    const std::regex body(
        "\r\n\r\nHello Ann Lee,<br/> You have requested to reset your password! Please "
        "<A href='https://site\\.test/resetpassword\\?code=([0-9a-f]{64})'>click here</A> to reset your password!\r\n$");
    ASSERT_TRUE(std::regex_search(data, m, body)) << data;
    const std::string code = m[1];
    // Whoever holds the code can set the password, so it must not show up in any log line.
    for (const auto& r : log.records()) EXPECT_EQ(r.text.find(code), std::string::npos) << "code logged: " << r.text;

    // The first use consumes the code. The second is refused although its passwords match, and
    // "new pw" stays in force.
    EXPECT_EQ(reset(code, "new pw", "new pw"), (Value{{"status", "success"}, {"message", "password changed"}}));
    EXPECT_EQ(reset(code, "newer", "newer"), (Value{{"status", "fail"}, {"message", "Invalid or expired reset code"}}));
    EXPECT_TRUE(host._authenticate_user("reset-ann", "new pw"));
    EXPECT_FALSE(host._authenticate_user("reset-ann", "old pw"));
}

TEST_F(SimplePasswordReset, OnlyTheLatestCodeOfAUserWorks) {
    CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
    std::vector<std::string> codes;
    for (int i = 0; i < 2; ++i) {
        // The spool search returns the first session with a matching login. With one login for
        // both rounds, the second could read the first mail again and collect the same code twice.
        std::string login = use_test_smtp("simple-reset-twice");
        // By user name: the answer echoes it, the mail goes to the account's address.
        EXPECT_EQ(host.forgotPassword("sid", "reset-ann"), (Value{{"isValidUser", true}, {"email", "reset-ann"}}));
        Value session = test::smtp_session_of(login);
        ASSERT_FALSE(session.is_null());
        EXPECT_EQ(session["messages"][0]["rcpt_tos"], Value({"Reset.Ann@x.test"}));
        std::smatch m;
        std::string data = session["messages"][0]["data"];
        ASSERT_TRUE(std::regex_search(data, m, std::regex("code=([0-9a-f]{64})'")));
        codes.push_back(m[1]);
    }
    // The older code is tried first: the second request made it invalid, and its refusal must not
    // use up the newer one.
    EXPECT_EQ(reset(codes[0], "x", "x")["message"], "Invalid or expired reset code");
    EXPECT_EQ(reset(codes[1], "x", "x")["status"], "success");
}

TEST_F(SimplePasswordReset, FailedSendIsLoggedAndStillAnswersTrue) {
    CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
    // This server offers STARTTLS with a certificate nobody trusts: the exchange fails.
    use_test_smtp("simple-reset-rogue", "CORVANE_TEST_SMTP_ROGUE_HOST");
    // An empty site address does not stop the mail; it only causes the warning checked at the end.
    host.domain_name = "";
    // The caller gets the same answer as for a delivered mail, so the log is the only place where
    // the failure shows.
    EXPECT_EQ(host.forgotPassword("sid", "reset-ann"), (Value{{"isValidUser", true}, {"email", "reset-ann"}}));
    auto errors = log.texts("corvane.session.Email", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    const std::string first_line = "Error sending email using server:" + setting("CORVANE_TEST_SMTP_ROGUE_HOST") +
                                   " port:587\n";  // the trace follows
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the trace after the first line open.
    EXPECT_EQ(errors[0].rfind(first_line, 0), 0u) << errors[0];
    EXPECT_EQ(log.texts("corvane.session.SimpleSessionHost", spdlog::level::warn),
              (std::vector<std::string>{"domain_name is not set: the password-reset link carries no site address"}));
}

TEST_F(SimplePasswordReset, MissingSmtpCredentialsFailTheCall) {
    // Unset for this test, so that a password from the environment cannot stand in for the missing
    // one.
    ScopedEnv env_password("CORVANE_EMAIL_PASSWORD", std::nullopt);
    host.user = "someone";
    host.server = "127.0.0.9";
    host.password = std::nullopt;
    // User and server are present, so the call gets past the "not configured" answer, and the
    // missing password surfaces as an exception instead.
    EXPECT_THROW(host.forgotPassword("sid", "reset-ann"), ValueError);
}

}  // namespace
}  // namespace corvane
