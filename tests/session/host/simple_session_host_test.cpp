/*
 * Tests the in-memory session host by calling its methods directly on application objects instead
 * of sending messages. Users come in through add_user or the CORVANE_USERS variable, end up in a
 * store that belongs to the application class, and are then looked up, logged in or checked in the
 * captured log. Two classes with the same bases stand for two applications and show that their
 * stores are separate. Since a store outlives the object that filled it, the tests rely on
 * distinct user names.
 */
#include <corvane/session/simple_session_host.hpp>

#include "session/host/simple_host_fixtures.hpp"
#include "support/log_capture.hpp"

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using test::ScopedEnv;

const char* const logger_name = "corvane.session.SimpleSessionHost";

// Only the type differs between the two classes, and the type decides which store an object gets.
class HostApp : public WebSocketRPCServerProtocol, public SimpleSessionHost {};
class OtherHostApp : public WebSocketRPCServerProtocol, public SimpleSessionHost {};

}  // namespace
}  // namespace corvane

// Named in full because this stands at global scope; the unnamed namespace opened again below is
// the same one, so the tests still see both classes.
CORVANE_CLASS(corvane::HostApp);
CORVANE_CLASS(corvane::OtherHostApp);

namespace corvane {
namespace {

TEST(SimpleSessionHost, RegistersSessionHostCallsThenItsOwn) {
    auto conn = make_connection<HostApp>();
    std::vector<std::string> names;
    for (const auto& [name, entry] : detail::state_of(*conn).switcher.snapshot()->entries) names.push_back(name);
    // Order counts in this comparison: the inherited SessionHost calls come before the
    // SimpleSessionHost ones, and a name such as registerLogin is there under both prefixes.
    const std::vector<std::string> want{
        "getPythonFunctionLibrary", "getPythonFunctionLibraryHelp",
        "SessionHost.startSessionIfNotStarted", "SessionHost.getSessionId", "SessionHost.getNewSessionId",
        "SessionHost.isLoggedIn", "SessionHost.logOut", "SessionHost.validateLogin",
        "SessionHost.checkIfUsernameExists", "SessionHost.forgotPassword", "SessionHost.resetPassword",
        "SessionHost.getUserProfile", "SessionHost.updateUserProfile", "SessionHost.registerLogin",
        "SessionHost.registerLoginShort",
        "SimpleSessionHost.checkIfUsernameExists", "SimpleSessionHost.registerLogin",
        "SimpleSessionHost.registerLoginShort", "SimpleSessionHost.getUserProfile",
        "SimpleSessionHost.updateUserProfile", "SimpleSessionHost.resetPassword", "SimpleSessionHost.forgotPassword"};
    EXPECT_EQ(names, want);
    // Calls like validateLogin and registerLogin have to be open to a user who is not logged in;
    // here that holds for the whole table.
    for (const auto& [name, entry] : detail::state_of(*conn).switcher.snapshot()->entries)
        EXPECT_FALSE(entry->requires_auth) << name;
    EXPECT_TRUE(conn->_has_user_management());
    EXPECT_EQ(conn->port, 587);
    EXPECT_FALSE(conn->user || conn->password || conn->server);
}

TEST(SimpleSessionHost, OneStorePerApplicationClass) {
    // The object that starts the server, the connections and a reset link's new connection
    // must all see the same users; another application's class must not.
    HostApp starter;
    // Added through a plain object and read through a connection, so the users cannot live in
    // either of them.
    starter.add_user("shared-user", "pw", "Shared@x.test");
    auto connection = make_connection<HostApp>();
    EXPECT_EQ(connection->checkIfUsernameExists("shared-user")["userAlreadyExists"], true);
    EXPECT_EQ(connection->checkIfUsernameExists("shared@X.test")["userAlreadyExists"], true);
    EXPECT_EQ(&connection->_user_store(), &starter._user_store());

    auto other = make_connection<OtherHostApp>();
    EXPECT_EQ(other->checkIfUsernameExists("shared-user")["userAlreadyExists"], false);
}

TEST(SimpleSessionHost, CheckIfUsernameExists) {
    HostApp host;
    host.add_user("check-ann", "pw", "Check.Ann@x.test");
    struct Case {
        std::string text;
        bool exists;
    } cases[] = {{"check-ann", true}, {"CHECK.ANN@X.TEST", true}, {"Check-Ann", false}, {"nobody", false}};
    for (const auto& c : cases) {
        Value answer = host.checkIfUsernameExists(c.text);
        EXPECT_EQ(answer, (Value{{"userAlreadyExists", c.exists}, {"username", c.text}})) << c.text;
    }
    try {
        host.checkIfUsernameExists(nullptr);
        ADD_FAILURE() << "no TypeError";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Argument 'username' has incorrect type (expected str, got NoneType)");
    }
}

TEST(SimpleSessionHost, AddUserLogsEachAdditionWithoutThePassword) {
    test::LogCapture log;
    HostApp host;
    host.add_user("log-o'neil", "hidden-pw", "oneil@x.test", "O", "", "Neil");
    // Adding the same name again replaces the user without an error and logs again. No names are
    // given this time, so the full name falls from "O Neil" back to the user name.
    host.add_user("log-o'neil", "hidden-pw2", "oneil2@x.test");
    // The apostrophe in the name turns the quotes to double ones; names without it are shown in
    // single quotes, as the next test expects.
    EXPECT_EQ(log.texts(logger_name, spdlog::level::info),
              (std::vector<std::string>{"User \"log-o'neil\" added to SimpleSessionHost",
                                        "User \"log-o'neil\" added to SimpleSessionHost"}));
    for (const auto& r : log.records()) EXPECT_EQ(r.text.find("hidden-pw"), std::string::npos) << r.text;
    EXPECT_EQ(host._user_store().get_by_username_or_email("log-o'neil")->at("fullname"), "log-o'neil");
}

TEST(SimpleSessionHost, LoadUsersFromEnv) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::pair<std::string, std::string>> logins;  // user name, password that works
        std::vector<std::string> info, warnings;
    };
    const std::vector<Case> cases{
        {std::nullopt, {}, {}, {}},
        {"", {}, {}, {}},
        {"  \t ", {}, {}, {}},
        {"env-a:pw-a:a@x.test, env-b:pw-b:b@x.test",
         {{"env-a", "pw-a"}, {"env-b", "pw-b"}},
         {"User 'env-a' added to SimpleSessionHost", "Loaded user 'env-a' from CORVANE_USERS env var",
          "User 'env-b' added to SimpleSessionHost", "Loaded user 'env-b' from CORVANE_USERS env var"},
         {}},
        {"env-c:secret-c", {}, {}, {"Skipping malformed CORVANE_USERS entry: 'env-c'"}},
        {" env-d:pw-d:d@x.test ,",
         {{"env-d", "pw-d"}},
         {"User 'env-d' added to SimpleSessionHost", "Loaded user 'env-d' from CORVANE_USERS env var"},
         {"Skipping malformed CORVANE_USERS entry: ''"}},
        // A fourth field is ignored: a password with a ":" in it is cut there.
        {"env-e:pa:ss:e@x.test",
         {{"env-e", "pa"}},
         {"User 'env-e' added to SimpleSessionHost", "Loaded user 'env-e' from CORVANE_USERS env var"},
         {}},
        // Blanks next to a ":" belong to the field.
        {"env-f :pw-f: f@x.test",
         {{"env-f ", "pw-f"}},
         {"User 'env-f ' added to SimpleSessionHost", "Loaded user 'env-f ' from CORVANE_USERS env var"},
         {}},
        // Unicode white space around the value and the entries goes too (no-break space,
        // ideographic space, next line); a zero-width space is no white space and stays.
        {"\xc2\xa0" "env-g:pw-g:g@x.test\xe3\x80\x80,\xc2\x85\xe2\x80\x8b" "env-h:pw-h:h@x.test\xc2\xa0",
         {{"env-g", "pw-g"}, {"\xe2\x80\x8b" "env-h", "pw-h"}},
         {"User 'env-g' added to SimpleSessionHost", "Loaded user 'env-g' from CORVANE_USERS env var",
          "User '\\u200benv-h' added to SimpleSessionHost", "Loaded user '\\u200benv-h' from CORVANE_USERS env var"},
         {}},
    };
    for (const auto& c : cases) {
        const std::string shown = c.value.value_or("<unset>");
        ScopedEnv env("CORVANE_USERS", c.value);
        test::LogCapture log;
        OtherHostApp host;
        host.load_users_from_env();
        EXPECT_EQ(log.texts(logger_name, spdlog::level::info), c.info) << shown;
        EXPECT_EQ(log.texts(logger_name, spdlog::level::warn), c.warnings) << shown;
        // Aimed at "env-c:secret-c": the warning may quote the part before the first colon but not
        // the password after it.
        for (const auto& r : log.records()) EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
        for (const auto& [name, pw] : c.logins) EXPECT_TRUE(host._authenticate_user(name, pw)) << shown << name;
    }
    OtherHostApp host;
    EXPECT_FALSE(host._user_store().username_exists("env-c"));
    EXPECT_FALSE(host._user_store().username_exists("env-f"));
    EXPECT_EQ(host._user_store().get_by_username_or_email("env-e")->at("email"), "ss");
    // Trimming works on the whole entry, not on its fields, so the blank after the second colon
    // stays in the address.
    EXPECT_EQ(host._user_store().get_by_username_or_email("env-f ")->at("email"), " f@x.test");
}

TEST(SimpleSessionHost, AuthenticateUser) {
    HostApp host;
    host.add_user("auth-ann", "right pw", "Auth.Ann@x.test");
    // The last argument overwrites fields of the built record: the stored password becomes this
    // raw text instead of a hash of "x". That is how the test puts values into the store that
    // hashing would not produce.
    host.add_user("auth-plain", "x", "plain@x.test", "", "", "", {{"password", "plain text"}});
    host.add_user("auth-des", "x", "des@x.test", "", "", "", {{"password", "abJnggxhB/yWI"}});  // crypt(3) DES
    // A number, not text: the check has to answer false, even for "12", rather than throw.
    host.add_user("auth-number", "x", "number@x.test", "", "", "", {{"password", 12}});
    struct Case {
        std::string user, password;
        bool ok;
    } cases[] = {
        {"auth-ann", "right pw", true},
        {"AUTH.ANN@X.TEST", "right pw", true},
        {"auth-ann", "wrong", false},
        {"auth-ann", "", false},
        {"nobody", "right pw", false},
        {"auth-plain", "plain text", false},  // a stored value that is no bcrypt hash never verifies
        {"auth-des", "ab", false},
        {"auth-number", "12", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host._authenticate_user(c.user, c.password), c.ok) << c.user << "/" << c.password;
}

}  // namespace
}  // namespace corvane
