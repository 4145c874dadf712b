// Registration: "SessionHost.checkIfUsernameExists", "SessionHost.registerLogin" and
// "SessionHost.registerLoginShort", over both storages and without accounts.

#include <corvane/session/session_host.hpp>

#include "session/host/host_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::AccountsApp;
using test::HostConnection;
using test::Store;

const std::string trace_logger = "corvane.error_printing.ErrorTrace";

// Arguments for registerLogin. The session id is a dummy: registration acts on the session started
// on the connection, as WritesTheNewNameOnTheStartedSessionWithoutLoggingIn shows.
Value full_form(const std::string& username, const std::string& email, const std::string& first = "Ann",
                const std::string& middle = "", const std::string& last = "Lee") {
    return {{"sessionid", "unused"}, {"username", username}, {"password", "pa ss"}, {"first", first},
            {"middle", middle},      {"last", last},         {"email", email},      {"street", "1 Main St"},
            {"city", "Leeds"},       {"country", "UK"}};
}

Value short_form(const std::string& username, const std::string& email) {
    return {{"sessionid", "unused"}, {"username", username}, {"password", "pa ss"}, {"email", email}};
}

// The connection is made only if the base SetUp did not skip the test; otherwise conn_ stays empty
// and host() must not be used.
class Registration : public test::HostStoreTest {
protected:
    void SetUp() override {
        HostStoreTest::SetUp();
        if (!IsSkipped()) conn_.emplace();
    }
    HostConnection<AccountsApp>& host() { return *conn_; }

    std::optional<HostConnection<AccountsApp>> conn_;
    test::LogCapture log_;
};

// Follows one account from a free name through registration and the stored record to a login with
// the same password, so a wrong hash or a lost field shows up at one of the steps.
TEST_P(Registration, FullFormCreatesAnAccountThatCanLogIn) {
    EXPECT_EQ(host().ret("checkIfUsernameExists", {{"username", "ann"}}),
              Value({{"userAlreadyExists", false}, {"username", "ann"}}));
    Value answer = host().ret("registerLogin", full_form("ann", "ann@x.test"));
    ASSERT_TRUE(answer.contains("user_id")) << answer.dump();
    EXPECT_FALSE(answer["user_id"].get<std::string>().empty());
    // The id differs from run to run, so it is checked for being present and non-empty, then
    // removed to let the rest be compared as exact text.
    answer.erase("user_id");
    EXPECT_EQ(answer.dump(), R"({"isUserRegistered":true,"email":"ann@x.test","fullname":"Ann Lee","username":"ann"})");

    Value account = *host().backend().get_user_by_username_or_email("ann");
    EXPECT_EQ(account["fullname"], "Ann Lee");
    // The prefix names the bcrypt variant 2b with cost 12, so changing the cost breaks this check.
    EXPECT_TRUE(account["password"].get<std::string>().starts_with("$2b$12$")) << "only the bcrypt hash is stored";
    // The name check accepts an address as well, so an address already in use counts as a taken
    // username.
    for (const char* name : {"ann", "ann@x.test"})
        EXPECT_EQ(host().ret("checkIfUsernameExists", {{"username", name}})["userAlreadyExists"], true) << name;

    const std::string token = host().new_token();
    EXPECT_EQ(host().ret("validateLogin", test::login_args(token, "ann", "pa ss"))["isPasswordCorrect"], true);
}

// One account, ann, is registered first, and each case then collides with it in one field. Both
// fields are compared with stored names and stored addresses alike: "bea" with the email "ann" is
// refused because a lookup for "ann" could otherwise mean two accounts.
TEST_P(Registration, KnownNamesAndAddressesAreRefused) {
    host().ret("registerLogin", full_form("ann", "ann@x.test"));
    struct Case {
        bool full;
        std::string username, email, error;
    };
    const std::vector<Case> cases{
        {true, "ann", "new@x.test", "User already exists"},
        {true, "ann@x.test", "new@x.test", "User already exists"},
        {true, "bea", "ann@x.test", "Email already registered"},
        {true, "bea", "ann", "Email already registered"},
        {false, "ann", "new@x.test", "User already exists"},
        {false, "bea", "ann@x.test", "Email already registered"},
    };
    for (const auto& k : cases) {
        // Cleared for each case so that the count of one at the end belongs to this refusal alone.
        log_.clear();
        Value answer = host().ret(k.full ? "registerLogin" : "registerLoginShort",
                                  k.full ? full_form(k.username, k.email) : short_form(k.username, k.email));
        EXPECT_EQ(answer, Value({{"isUserRegistered", false},
                                 {"email", k.email},
                                 {"username", k.username},
                                 {"error", k.error},
                                 {"status", "Unable to register user " + k.username}}));
        EXPECT_EQ(log_.texts(trace_logger, spdlog::level::err).size(), 1u) << "logged with its trace";
    }
}

// The short form leaves the two kinds of field different: the full name is empty text, while the
// street is null.
TEST_P(Registration, ShortFormStoresNoPersonalFields) {
    EXPECT_EQ(host().ret("registerLoginShort", short_form("cy", "cy@x.test")).dump(),
              R"({"isUserRegistered":true,"email":"cy@x.test","username":"cy"})");
    Value profile = *host().backend().get_user_profile("cy");
    EXPECT_EQ(profile["fullname"], "");
    EXPECT_EQ(profile["street"], nullptr);
}

// The form carries the session id "unused", but the new name lands in the record of the token
// started on this connection. The name in the record is not a login, so isLoggedIn still answers
// false.
TEST_P(Registration, WritesTheNewNameOnTheStartedSessionWithoutLoggingIn) {
    const std::string token = host().new_token();
    host().ret("startSessionIfNotStarted", {{"sessionid", token}});
    host().ret("registerLogin", full_form("dee", "dee@x.test", "Dee", "J", "Ray"));
    Value record = *host().backend().get_session(token);
    EXPECT_EQ(record["user_name"], "dee");
    EXPECT_EQ(host().ret("isLoggedIn", {{"sessionid", token}})["isLoggedIn"], false);
}

// A missing argument is answered as an error of the call itself, so ask() is used to see the whole
// answer. The lookup afterwards shows that no account was created.
TEST_P(Registration, MissingArgumentIsTheProtocolsTypeError) {
    Value args = full_form("eve", "eve@x.test");
    args.erase("street");
    Value answer = host().ask("SessionHost.registerLogin", args);
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(host().backend().get_user_by_username_or_email("eve"));
}

// Each Registration test runs once on the memory storage and once on MySQL.
INSTANTIATE_TEST_SUITE_P(SessionHost, Registration, ::testing::Values(Store::memory, Store::mysql), test::store_name);

// The three calls refuse in different ways. The name check and the short form answer with an error
// and log nothing, while registerLogin adds a status and logs a trace. The order matters: the log
// is checked to be empty before registerLogin is called, so the later count of one is its own.
TEST(SessionHostRegistration, WithoutAccountsEveryCallRefuses) {
    HostConnection<test::PlainApp> c;
    test::LogCapture log;
    EXPECT_EQ(c.ret("checkIfUsernameExists", {{"username", "ann"}}).dump(),
              R"({"userAlreadyExists":false,"username":"ann","error":"User management requires MySQL storage."})");
    EXPECT_EQ(c.ret("registerLoginShort", short_form("ann", "a@x.test")).dump(),
              R"({"isUserRegistered":false,"email":"a@x.test","username":"ann",)"
              R"("error":"registerLoginShort requires MySQL storage."})");
    EXPECT_TRUE(log.texts(trace_logger, spdlog::level::err).empty()) << "these refusals are not logged";
    EXPECT_EQ(c.ret("registerLogin", full_form("ann", "a@x.test")),
              Value({{"isUserRegistered", false},
                     {"email", "a@x.test"},
                     {"username", "ann"},
                     {"error", "registerLogin requires MySQL storage. Use SimpleSessionHost for in-memory user management."},
                     {"status", "Unable to register user ann"}}));
    EXPECT_EQ(log.texts(trace_logger, spdlog::level::err).size(), 1u);
    // Called directly, the inner method throws instead of answering with a failure map; turning
    // the error into a map is left to its callers.
    EXPECT_THROW(c.conn->registerLoginInternal(nullptr, "", "ann", "p", "", "", "", "a@x.test", "", "", ""),
                 RuntimeError);
}

}  // namespace
}  // namespace corvane
