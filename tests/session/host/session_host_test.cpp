/*
 * Checks how a SessionHost is set up and how its calls behave before anyone logs in: which calls a
 * browser can reach, which storage the constructor picks, and when a session starts. Most tests
 * talk to an application through a HostConnection, where ask() takes the full call name and gives
 * the whole answer, and ret() takes the short name and gives the returned value. A connection has
 * no session until a call starts one, so getSessionId answering null is the sign that nothing has
 * happened yet. The constructor tests build hosts directly and look at their members.
 */
#include <corvane/session/session_host.hpp>

#include "session/host/host_fixture.hpp"

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/session/storage/mysql_session_storage.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace corvane {
namespace {

using test::AccountsApp;
using test::HostConnection;
using test::PlainApp;

// The order counts, because the list is compared element by element with the names the host
// reports. A new call must be added at the position where it is registered.
const std::vector<std::string> session_calls{
    "SessionHost.startSessionIfNotStarted", "SessionHost.getSessionId",       "SessionHost.getNewSessionId",
    "SessionHost.isLoggedIn",               "SessionHost.logOut",             "SessionHost.validateLogin",
    "SessionHost.checkIfUsernameExists",    "SessionHost.forgotPassword",     "SessionHost.resetPassword",
    "SessionHost.getUserProfile",           "SessionHost.updateUserProfile",  "SessionHost.registerLogin",
    "SessionHost.registerLoginShort"};

// The expected list is built in three parts: the two listing calls, the session calls, then the
// application's own. A call that is extra, missing or out of place makes the comparison fail.
TEST(SessionHostFrame, RegistersTheThirteenCallsBetweenTheListingsAndTheApplication) {
    HostConnection<AccountsApp> c;
    Value library = c.ask("getPythonFunctionLibrary")["return"];
    std::vector<std::string> names;
    for (auto& [name, params] : library.items()) names.push_back(name);
    std::vector<std::string> want{"getPythonFunctionLibrary", "getPythonFunctionLibraryHelp"};
    want.insert(want.end(), session_calls.begin(), session_calls.end());
    want.push_back("AccountsApp.secret");
    EXPECT_EQ(names, want);
    EXPECT_EQ(library["SessionHost.validateLogin"],
              Value({"self", "sessionid", "username", "password", "remember", "currentUrl", "afterLoginUrl"}));
    EXPECT_EQ(library["SessionHost.getSessionId"], Value({"self"}));

    // Methods that are not calls stay out of the browser's reach.
    for (const char* name : {"SessionHost.isCompanyCreated", "SessionHost.registerLoginInternal",
                             "SessionHost.set_email_config", "SessionHost._authenticate_user"}) {
        Value answer = c.ask(name);
        // A name that is not registered gets the protocol's default answer, so a method exposed by
        // mistake would show up here with a different one.
        EXPECT_EQ(answer.value("return", Value()), WebSocketRPCServerProtocol::defaultFunc()) << name << ": " << answer.dump();
    }
}

// Covers the three ways to get a storage: one passed in, one built from a database configuration,
// and the in-memory one when neither is given.
TEST(SessionHostFrame, ConstructorChoosesTheStorage) {
    auto backend = std::make_shared<InMemorySessionStorage>();
    // No database is needed at this address, since the test only looks at which storage object was
    // made.
    const Value config{{"host", "127.0.0.1"}, {"port", 1}};

    SessionHost given(config, "schema", backend);
    EXPECT_EQ(given.SessionContext->_backend, backend);
    EXPECT_FALSE(given.session_server_db_config) << "a passed-in storage wins over db_config";

    SessionHost mysql({.db_config = config, .use_schema_name = "shop"});  // opens no connection yet
    EXPECT_NE(dynamic_cast<MySQLSessionStorage*>(mysql._get_backend().get()), nullptr);
    EXPECT_EQ(mysql.session_server_db_config, config);
    EXPECT_EQ(mysql.SessionContext->use_schema_name, "shop");
    EXPECT_TRUE(mysql._has_user_management());

    SessionHost plain;
    EXPECT_NE(dynamic_cast<InMemorySessionStorage*>(plain._get_backend().get()), nullptr);
    EXPECT_FALSE(plain._has_user_management()) << "the in-memory storage offers no accounts";
    // Mail settings start out empty, apart from port 587, until set_email_config is called or the
    // members are set.
    EXPECT_FALSE(plain.user || plain.password || plain.server);
    EXPECT_EQ(plain.port, 587);
    EXPECT_EQ(plain.domain_name, "");
}

TEST(SessionHostFrame, ConnectionSessionIsTheHostsContext) {
    HostConnection<PlainApp> c;
    // Compares the pointers, so a separate context with the same content would not pass.
    EXPECT_EQ(c.conn->session_context(), c.conn->SessionContext);
}

TEST(SessionHostCalls, IsLoggedInStartsTheSessionAndAnswersTheStatusOfASessionWithoutUser) {
    HostConnection<PlainApp> c;
    EXPECT_EQ(c.ret("getSessionId"), nullptr);
    EXPECT_EQ(c.ret("logOut"), nullptr) << "nothing started, nothing to log out";

    const std::string token = c.new_token();
    EXPECT_EQ(token.size(), 64u);
    // Taken just before and just after the call, each with the one hour added, so the stored
    // expiry must lie between them however long the call takes.
    const auto before = dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
    Value status = c.ret("isLoggedIn", {{"sessionid", token}});
    const auto after = dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(status.dump(),
              R"({"isLoggedIn":false,"isCompanyCreated":false,"user":{"username":null,"functions":[]},)"
              R"("afterLoginUrl":null})");
    // isLoggedIn was the first call to receive the token, so it must have started the session
    // itself.
    EXPECT_EQ(c.ret("getSessionId"), token);

    // The record carries the peer's pieces and an expiry one hour after the start (whole seconds).
    Value record = *c.backend().get_session(token);
    EXPECT_EQ(record["host_type"], "tcp");
    EXPECT_EQ(record["host"], "127.0.0.1");
    // The port is stored as text, not as a number.
    EXPECT_EQ(record["port"], "50000");
    auto expiry = dbtidy::DateTime::parse(record["expiry_time"].get<std::string>());
    ASSERT_TRUE(expiry);
    // The stored expiry has no fraction, so the lower bound must lose its own. If before is
    // 11:00:00.7, a correct expiry reads 11:00:00 and would otherwise count as too early.
    auto floor_before = before;
    floor_before.microsecond = 0;
    EXPECT_LE(floor_before, *expiry);
    EXPECT_LE(*expiry, after);
}

TEST(SessionHostCalls, TextParametersRefuseOtherValuesBeforeDoingAnything) {
    struct Case {
        std::string call;
        Value args;
        std::string error;
    };
    // The messages use Python's type names: null is NoneType, an array is list, an object is dict,
    // and true is bool, not int. The application here has no accounts, yet the registration and
    // password cases report the type, so that check comes before the storage refusal.
    const std::vector<Case> cases{
        {"isLoggedIn", {{"sessionid", nullptr}}, "Argument 'sessionid' has incorrect type (expected str, got NoneType)"},
        {"startSessionIfNotStarted", {{"sessionid", 5}}, "Argument 'sessionid' has incorrect type (expected str, got int)"},
        {"validateLogin",
         {{"sessionid", "t"}, {"username", "u"}, {"password", nullptr}, {"remember", 1}, {"currentUrl", "/c"},
          {"afterLoginUrl", "/a"}},
         "Argument 'password' has incorrect type (expected str, got NoneType)"},
        {"getUserProfile", {{"sessionid", Value::array()}}, "Argument 'sessionid' has incorrect type (expected str, got list)"},
        {"registerLoginShort",
         {{"sessionid", "t"}, {"username", "u"}, {"password", "p"}, {"email", Value::object()}},
         "Argument 'email' has incorrect type (expected str, got dict)"},
        {"forgotPassword", {{"sessionid", "t"}, {"email", true}}, "Argument 'email' has incorrect type (expected str, got bool)"},
    };
    for (const auto& k : cases) {
        // A new connection for each case, so a session started by one call can't hide or fake the
        // result of the next.
        HostConnection<PlainApp> c;
        Value answer = c.ask("SessionHost." + k.call, k.args);
        EXPECT_EQ(answer.value("error", Value()), k.error) << k.call << ": " << answer.dump();
        EXPECT_EQ(c.ret("getSessionId"), nullptr) << k.call << " started a session";
    }
}

}  // namespace
}  // namespace corvane
