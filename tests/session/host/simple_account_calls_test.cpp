// "SimpleSessionHost.registerLogin", "registerLoginShort", "getUserProfile" and
// "updateUserProfile", called through a connection as a browser calls them.

#include <corvane/session/simple_session_host.hpp>

#include "session/host/simple_host_fixtures.hpp"
#include "support/log_capture.hpp"

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/session/session_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Adds nothing of its own: the protocol base carries the calls and the host base answers them. The
// user store belongs to the application class, not to one connection, so users registered by one
// test stay for later ones in the same process. That is why the tests here take user names that no
// other test in the file uses, such as those starting with reg- or ref-.
class AccountApp : public WebSocketRPCServerProtocol, public SimpleSessionHost {};

}  // namespace
}  // namespace corvane

CORVANE_CLASS(corvane::AccountApp);

namespace corvane {
namespace {

const std::string trace_logger = "corvane.error_printing.ErrorTrace";

std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The password holds a blank and is the one the logins below send. The three address fields are
// there to be dropped: the first test checks that the stored record has none of them.
Value full_form(const std::string& username, const std::string& email, const std::string& first,
                const std::string& middle, const std::string& last) {
    return {{"sessionid", "sid"}, {"username", username}, {"password", "pa ss"}, {"first", first},
            {"middle", middle},   {"last", last},         {"email", email},      {"street", "1 Main St"},
            {"city", "Leeds"},    {"country", "UK"}};
}

Value short_form(const std::string& username, const std::string& email) {
    return {{"sessionid", "sid"}, {"username", username}, {"password", "pa ss"}, {"email", email}};
}

// The last name is fixed, so a case that sends "Anna" and an empty middle name must end up as
// "Anna Lee". Fields that registration lacks, such as sm_img, show that an update can add to a
// record.
Value profile_args(const std::string& token, const std::string& first, const std::string& middle,
                   const std::string& email) {
    return {{"sessionid", token}, {"first", first},  {"middle", middle},         {"last", "Lee"},
            {"email", email},     {"street", "Elm"}, {"city", "York"},           {"country", "UK"},
            {"zip", "Y1"},        {"line2", ""},     {"sm_img", "small.png"},    {"lg_img", "large.png"}};
}

struct AccountConnection : test::FakeConnection<AccountApp> {
    AccountConnection() : test::FakeConnection<AccountApp>(make_connection<AccountApp>()) {}
    Value simple(const std::string& name, Value args) { return test::ask(*this, "SimpleSessionHost." + name, args); }
    Value host(const std::string& name, Value args = Value::object()) {
        return test::ask(*this, "SessionHost." + name, args);
    }
    // A fresh token whose session is started on this connection.
    std::string started_token() {
        std::string token = host("getNewSessionId").get<std::string>();
        // The answer is dropped: the call is made because it starts the session, which
        // getNewSessionId alone is not relied on to do.
        host("isLoggedIn", {{"sessionid", token}});
        return token;
    }
    Value login(const std::string& token, const std::string& user, const std::string& password) {
        return host("validateLogin", {{"sessionid", token}, {"username", user}, {"password", password},
                                      {"remember", false}, {"currentUrl", "/login"}, {"afterLoginUrl", "/home"}});
    }
    UserStore& store() { return conn->_user_store(); }
};

TEST(SimpleAccountCalls, SuccessfulRegistrations) {
    AccountConnection c;
    struct Case {
        bool full;
        std::string username, first, middle, last;
        Value want;
        // Kept apart from the answer because the two differ: for reg-nameless the answer says ""
        // while the record holds "reg-nameless".
        std::string stored_fullname;
    };
    const std::vector<Case> cases{
        {true, "reg-ann", "Ann", "", "Lee",
         {{"isUserRegistered", true}, {"email", "reg-ann@x.test"}, {"fullname", "Ann Lee"}, {"username", "reg-ann"},
          {"user_id", "reg-ann"}},
         "Ann Lee"},
        {true, "reg-nameless", "", "", "",
         {{"isUserRegistered", true}, {"email", "reg-nameless@x.test"}, {"fullname", ""},
          {"username", "reg-nameless"}, {"user_id", "reg-nameless"}},
         "reg-nameless"},
        {false, "reg-short", "", "", "",
         {{"isUserRegistered", true}, {"email", "reg-short@x.test"}, {"username", "reg-short"}},
         "reg-short"},
    };
    for (const auto& k : cases) {
        const std::string email = k.username + "@x.test";
        Value answer = k.full ? c.simple("registerLogin", full_form(k.username, email, k.first, k.middle, k.last))
                              : c.simple("registerLoginShort", short_form(k.username, email));
        EXPECT_EQ(answer.dump(), k.want.dump()) << k.username;  // keys in order
        auto record = c.store().get_by_username_or_email(k.username);
        ASSERT_TRUE(record) << k.username;
        EXPECT_EQ(record->at("fullname"), k.stored_fullname);
        // The full form sent street, city and country, yet both forms end in the same seven keys;
        // the short one still gets first, middle and last.
        EXPECT_EQ(keys_of(*record), (std::vector<std::string>{"username", "password", "email", "fullname", "first",
                                                              "middle", "last"}))
            << "the address is not kept";
    }
}

TEST(SimpleAccountCalls, RefusedRegistrationsLeaveTheStoreAsItWas) {
    AccountConnection c;
    // The user that the cases below collide with. Its address has capitals so that a case can
    // differ from it in case alone.
    c.simple("registerLogin", full_form("ref-ann", "Ref.Ann@x.test", "Ann", "", "Lee"));
    struct Case {
        bool full;
        std::string username, email, error;
    };
    const std::vector<Case> cases{
        {true, "ref-ann", "other@x.test", "User already exists"},
        {false, "ref-ann", "other@x.test", "User already exists"},
        {true, "ref-bea", "REF.ANN@x.test", "Email already registered"},
        {false, "ref-bea", "ref.ann@X.TEST", "Email already registered"},
    };
    for (const auto& k : cases) {
        test::LogCapture log;
        Value answer = k.full ? c.simple("registerLogin", full_form(k.username, k.email, "B", "", "C"))
                              : c.simple("registerLoginShort", short_form(k.username, k.email));
        // The refusal gives back the e-mail as it was sent, not in lower case, and the text
        // comparison pins the key order too.
        EXPECT_EQ(answer.dump(), Value({{"isUserRegistered", false},
                                        {"email", k.email},
                                        {"username", k.username},
                                        {"error", k.error},
                                        {"status", "Unable to register user " + k.username}})
                                     .dump());
        EXPECT_EQ(log.texts(trace_logger, spdlog::level::err).size(), 1u) << "the refusal is logged";
    }
    EXPECT_FALSE(c.store().username_exists("ref-bea"));
    EXPECT_EQ(c.store().get_by_username_or_email("ref-ann")->at("email"), "Ref.Ann@x.test");
    EXPECT_FALSE(c.store().email_exists("other@x.test"));

    // A non-text argument is the protocol's error envelope, before anything is done.
    Value bad = full_form("ref-carl", "carl@x.test", "C", "", "D");
    bad["street"] = 5;
    EXPECT_EQ(c.simple("registerLogin", bad),
              Value({{"error", "Argument 'street' has incorrect type (expected str, got int)"}}));
    EXPECT_FALSE(c.store().username_exists("ref-carl"));
}

TEST(SimpleAccountCalls, RegistrationNamesTheSessionWithoutLoggingIn) {
    AccountConnection c;
    const std::string token = c.started_token();
    // The form carries "sid" rather than the token; the new name is nonetheless read back from
    // this connection's SessionContext.
    c.simple("registerLoginShort", short_form("named-ann", "named-ann@x.test"));
    EXPECT_EQ(c.conn->SessionContext->getCurrentUser(), "named-ann");

    test::LogCapture log;
    // A session with a current user is not yet a logged-in one, so asking for the profile is still
    // refused.
    EXPECT_EQ(c.simple("getUserProfile", {{"sessionid", token}}).dump(),
              Value({{"sessionid", token}, {"error", "User not logged in"}, {"status", "Can't get profile"}}).dump());
    EXPECT_EQ(log.texts(trace_logger, spdlog::level::err).size(), 1u);
}

TEST(SimpleAccountCalls, ProfileOfALoggedInStoreUser) {
    AccountConnection c;
    c.simple("registerLogin", full_form("prof-ann", "Prof.Ann@x.test", "Ann", "Maria", "Lee"));
    const std::string token = c.host("getNewSessionId").get<std::string>();
    // The inherited login finds the store's users.
    EXPECT_EQ(c.login(token, "PROF.ANN@x.test", "pa ss")["isPasswordCorrect"], true);

    Value profile = c.simple("getUserProfile", {{"sessionid", token}});
    // The login used the e-mail in capitals, but the profile shows the stored user name and the
    // address as registered. The password hash is left out, and functions is an empty list.
    EXPECT_EQ(profile.dump(), Value({{"username", "prof-ann"}, {"email", "Prof.Ann@x.test"}, {"fullname", "Ann Maria Lee"},
                                     {"first", "Ann"}, {"middle", "Maria"}, {"last", "Lee"},
                                     {"functions", Value::array()}})
                                  .dump());

    EXPECT_EQ(c.simple("updateUserProfile", profile_args(token, "Anna", "", "new.ann@x.test")),
              Value({{"status", "User profile updated successfully for Anna"}}));
    profile = c.simple("getUserProfile", {{"sessionid", token}});
    // The call sent no full name: it was rebuilt from "Anna", "" and "Lee", with one blank and not
    // two.
    EXPECT_EQ(profile["fullname"], "Anna Lee");
    EXPECT_EQ(profile["middle"], "");
    EXPECT_EQ(profile["sm_img"], "small.png");
    EXPECT_FALSE(profile.contains("password"));
    // New fields such as sm_img went into the record, but functions still comes after them.
    EXPECT_EQ(keys_of(profile).back(), "functions");
    // The address index follows the update: the new address is found in any case and the old one
    // is released.
    EXPECT_EQ(c.simple("checkIfUsernameExists", {{"username", "NEW.ANN@x.test"}})["userAlreadyExists"], true);
    EXPECT_EQ(c.simple("checkIfUsernameExists", {{"username", "prof.ann@x.test"}})["userAlreadyExists"], false);
}

TEST(SimpleAccountCalls, ProfileFailures) {
    // Before any session was started on the connection.
    AccountConnection fresh;
    // No session was started and "t0" was not issued by the host, so the answer is the login
    // error. The status uses the first name from the arguments, "Zed".
    EXPECT_EQ(fresh.simple("updateUserProfile", profile_args("t0", "Zed", "", "z@x.test")).dump(),
              Value({{"sessionid", "t0"}, {"error", "User not logged in"}, {"status", "User profile not updated for Zed"}})
                  .dump());

    // A logged-in session whose user the store does not know: application code renamed it.
    AccountConnection c;
    c.host("registerLoginShort", short_form("backend-only", "backend-only@x.test"));
    ASSERT_TRUE(c.store().username_exists("backend-only"));  // SessionHost's name registers into the store
    const std::string token = c.host("getNewSessionId").get<std::string>();
    ASSERT_EQ(c.login(token, "backend-only", "pa ss")["isPasswordCorrect"], true);
    // Renames the session and not the record: the store still has backend-only and knows no ghost.
    c.conn->SessionContext->updateUsername(nullptr, "ghost");
    // Reading copes with the missing record and answers with the session's name and an empty list;
    // writing to it, below, is an error that quotes the unknown name.
    EXPECT_EQ(c.simple("getUserProfile", {{"sessionid", token}}),
              Value({{"username", "ghost"}, {"functions", Value::array()}}));
    EXPECT_EQ(c.simple("updateUserProfile", profile_args(token, "B", "", "b@x.test")).dump(),
              Value({{"sessionid", token},
                     {"error", "User 'ghost' not found"},
                     {"status", "User profile not updated for B"}})
                  .dump());
}

}  // namespace
}  // namespace corvane
