// Profile calls: "SessionHost.getUserProfile" and "SessionHost.updateUserProfile".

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

// Builds a complete argument map for updateUserProfile. Only the session id and first name vary,
// since the status text repeats the first name.
Value profile_edit(const std::string& sessionid, const std::string& first) {
    return {{"sessionid", sessionid}, {"first", first},   {"middle", "Q"},    {"last", "Public"},
            {"email", "jq@x.test"},   {"street", "2 Elm"}, {"city", "York"},  {"country", "UK"},
            {"zip", "YO1"},           {"line2", ""},       {"sm_img", "s.png"}, {"lg_img", "l.png"}};
}

// Runs each test on a host with the account alice. A skip in the base SetUp returns only from that
// function, so it must be checked here before a connection is made; conn_ then stays empty.
class Profile : public test::HostStoreTest {
protected:
    void SetUp() override {
        HostStoreTest::SetUp();
        if (IsSkipped()) return;
        conn_.emplace();
        add_account(host().backend(), "alice", "wonder land", "alice@x.test");
    }
    HostConnection<AccountsApp>& host() { return *conn_; }
    // Logging in with a new token is enough; no separate call to start the session is needed
    // before the profile calls.
    std::string logged_in_token() {
        const std::string token = host().new_token();
        EXPECT_EQ(host().ret("validateLogin", test::login_args(token, "alice", "wonder land"))["isPasswordCorrect"], true);
        return token;
    }

    std::optional<HostConnection<AccountsApp>> conn_;
    test::LogCapture log_;
};

TEST_P(Profile, NotLoggedInAnswersTheFailureMapAndLogsIt) {
    Value update = host().ret("updateUserProfile", profile_edit("t1", "Jo"));  // nothing started yet
    EXPECT_EQ(update.dump(), R"({"sessionid":"t1","error":"User not logged in","status":"User profile not updated for Jo"})");

    const std::string token = host().new_token();
    Value read = host().ret("getUserProfile", {{"sessionid", token}});
    EXPECT_EQ(read, Value({{"sessionid", token}, {"error", "User not logged in"}, {"status", "Can't get profile"}}));
    // One logged error for each of the two refusals above.
    EXPECT_EQ(log_.texts(trace_logger, spdlog::level::err).size(), 2u);
}

TEST_P(Profile, LoggedInReadsAndOverwritesTheProfile) {
    const std::string token = logged_in_token();
    Value profile = host().ret("getUserProfile", {{"sessionid", token}});
    EXPECT_EQ(profile["username"], "alice");
    // The value from the account's creation, which the update below must replace with York.
    EXPECT_EQ(profile["city"], "Oxford");
    EXPECT_EQ(profile.back(), Value::array()) << "functions come last";

    // The update acts on the session last started here, whatever token it names.
    EXPECT_EQ(host().ret("updateUserProfile", profile_edit("another token", "")).dump(),
              R"({"status":"User profile updated successfully for "})");
    // Read back with alice's own token to show that the update naming another token changed her
    // profile. The empty first name leaves no leading blank, so "Q" and "Public" give "Q Public",
    // while the status above ends in a blank.
    profile = host().ret("getUserProfile", {{"sessionid", token}});
    EXPECT_EQ(profile["fullname"], "Q Public");
    EXPECT_EQ(profile["city"], "York");
    EXPECT_EQ(profile["zip"], "YO1");
    EXPECT_EQ(profile["sm_img"], "s.png");
}

// The user is logged in, so only the number in zip can cause the refusal. It is raised before the
// method's own error handling, which would have logged a trace.
TEST_P(Profile, NonTextIsTheProtocolsTypeErrorNotAFailureMap) {
    Value args = profile_edit(logged_in_token(), "Jo");
    args["zip"] = 12345;
    Value answer = host().ask("SessionHost.updateUserProfile", args);
    EXPECT_EQ(answer.value("error", Value()), "Argument 'zip' has incorrect type (expected str, got int)");
    EXPECT_TRUE(log_.texts(trace_logger, spdlog::level::err).empty());
}

// Runs every Profile test twice, once for each storage, so both must give the same answers.
INSTANTIATE_TEST_SUITE_P(SessionHost, Profile, ::testing::Values(Store::memory, Store::mysql), test::store_name);

}  // namespace
}  // namespace corvane
