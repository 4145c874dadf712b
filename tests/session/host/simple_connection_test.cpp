// A user's whole road over several connections of one server: registration, a forgotten
// password mailed through the test SMTP server, the reset from the link on a new connection,
// and the login with the new password on yet another one.

#include <corvane/session/simple_session_host.hpp>

#include "session/host/simple_host_fixtures.hpp"
#include "support/test_servers.hpp"

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace corvane {
namespace {

// All objects of this class share one store, which is what lets a user registered on one
// connection reset the password and log in on others.
class RoadApp : public WebSocketRPCServerProtocol, public SimpleSessionHost {
public:
    // Mail is configured by each object as it is built, connections included. The environment
    // variables must therefore be set before the first RoadApp exists.
    RoadApp() { set_email_config(); }
};

}  // namespace
}  // namespace corvane

CORVANE_CLASS(corvane::RoadApp);

namespace corvane {
namespace {

using test::ScopedEnv;
using test::setting;

// Each instance is a new connection with its own RoadApp object. Nothing but the store and the
// environment links one to the next.
struct RoadConnection : test::FakeConnection<RoadApp> {
    RoadConnection() : test::FakeConnection<RoadApp>(make_connection<RoadApp>()) {}
    Value simple(const std::string& name, Value args) { return test::ask(*this, "SimpleSessionHost." + name, args); }
    Value host(const std::string& name, Value args = Value::object()) {
        return test::ask(*this, "SessionHost." + name, args);
    }
    Value login(const std::string& token, const std::string& user, const std::string& password) {
        return host("validateLogin", {{"sessionid", token}, {"username", user}, {"password", password},
                                      {"remember", false}, {"currentUrl", "/login"}, {"afterLoginUrl", "/home"}});
    }
};

TEST(SimpleSessionHostConnections, RegisterForgetResetAndLogInOnNewConnections) {
    // The wait for the mail reads the spool directory from this variable, so the test cannot go on
    // without it.
    CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
    // The test server accepts any login, which makes the login a label: the mail is found in the
    // spool by it, even with other tests running.
    const std::string smtp_login = test::unique_smtp_login("simple-road");
    // These come before the starter object and stay in force to the end of the test, since later
    // connections read their mail settings anew.
    ScopedEnv user("CORVANE_EMAIL_USER", smtp_login), password("CORVANE_EMAIL_PASSWORD", setting("CORVANE_TEST_SMTP_PASSWORD")),
        server("CORVANE_EMAIL_SERVER", setting("CORVANE_TEST_SMTP_HOST")), port("CORVANE_EMAIL_PORT", "587"),
        sender("CORVANE_RESET_PASSWORD_EMAIL", "noreply@site.test"), site("CORVANE_DOMAIN_NAME", "https://site.test");

    // The object that starts the server adds a user; a first connection registers another.
    RoadApp starter;
    // Added outside any connection; the last check of the test logs this user in on a connection
    // opened much later.
    starter.add_user("road-admin", "admin pw", "admin@site.test");
    {
        RoadConnection first;
        EXPECT_EQ(first.simple("registerLoginShort",
                               {{"sessionid", "s"}, {"username", "road-ann"}, {"password", "old pw"},
                                {"email", "Road.Ann@x.test"}})["isUserRegistered"],
                  true);
        // The address is typed in another case than it was registered. The answer repeats the
        // typed form, while the mail below must go to the stored one.
        EXPECT_EQ(first.simple("forgotPassword", {{"sessionid", "s"}, {"email", "road.ann@X.TEST"}}),
                  Value({{"isValidUser", true}, {"email", "road.ann@X.TEST"}}));
    }

    Value session = test::smtp_session_of(smtp_login);
    // A null session means no finished mail turned up within the wait, and the lines below could
    // not index into it.
    ASSERT_FALSE(session.is_null());
    EXPECT_EQ(session["messages"][0]["rcpt_tos"], Value({"Road.Ann@x.test"}));
    std::string data = session["messages"][0]["data"];
    std::smatch m;
    // The link starts with the configured site address, and the group captures the code, exactly
    // 64 lowercase hex digits up to the closing quote.
    ASSERT_TRUE(std::regex_search(data, m, std::regex("<A href='https://site\\.test/resetpassword\\?code=([0-9a-f]{64})'>")))
        << data;
    const std::string code = m[1];

    {
        RoadConnection link;  // the page behind the mailed link opens a connection of its own
        EXPECT_EQ(link.simple("resetPassword", {{"sessionid", "s"}, {"reset_password_request_code", code},
                                                {"new_password", "new pw"}, {"repeat_password", "new pw"}}),
                  Value({{"status", "success"}, {"message", "password changed"}}));
    }

    RoadConnection later;
    const std::string token = later.host("getNewSessionId").get<std::string>();
    // A wrong password for a known user still gives "isValidUser" true and sends the browser back
    // to "/login", the current URL. The failure does not spoil the token: the next call logs in
    // with it and gets "/home".
    EXPECT_EQ(later.login(token, "road-ann", "old pw"),
              Value({{"isValidUser", true}, {"isPasswordCorrect", false}, {"afterLoginUrl", "/login"}}));
    EXPECT_EQ(later.login(token, "road-ann", "new pw"),
              Value({{"isValidUser", true}, {"isPasswordCorrect", true}, {"afterLoginUrl", "/home"}}));
    Value status = later.host("isLoggedIn", {{"sessionid", token}});
    EXPECT_EQ(status["isLoggedIn"], true);
    EXPECT_EQ(later.simple("getUserProfile", {{"sessionid", token}})["email"], "Road.Ann@x.test");
    // Takes no session id, so it ends the session of the connection it is called on. The check
    // after it asks with the old token.
    later.host("logOut");
    EXPECT_EQ(later.host("isLoggedIn", {{"sessionid", token}})["isLoggedIn"], false);

    // A second user logs in on the same connection after the logout, with a token of its own.
    const std::string admin_token = later.host("getNewSessionId").get<std::string>();
    EXPECT_EQ(later.login(admin_token, "road-admin", "admin pw")["isPasswordCorrect"], true);
}

}  // namespace
}  // namespace corvane
