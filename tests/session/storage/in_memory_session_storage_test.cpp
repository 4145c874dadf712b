/*
 * Checks that the in-memory storage gives the same visible results as the MySQL one, for one-time
 * tokens, sessions with their variables, and users with profiles and reset codes. A token is
 * generated, consumed once and then used to start a session, whose id in turn addresses its
 * variables. The last test races two consumers for one token.
 */
#include <corvane/session/storage/in_memory_session_storage.hpp>

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace corvane {
namespace {

TEST(InMemorySessionStorage, TokensAndSessionsBehaveAsInTables) {
    InMemorySessionStorage s;
    EXPECT_FALSE(s.supports_user_management());
    auto token = s.generate_session_id();
    EXPECT_EQ(token.size(), 64u);
    // A token that is one character short must not match, and must not use up the real one, which
    // is consumed next.
    EXPECT_FALSE(s.consume_session_id(token.substr(1)));
    EXPECT_TRUE(s.consume_session_id(token));
    EXPECT_FALSE(s.consume_session_id(token));

    auto id = s.start_session(token, dbtidy::DateTime{2030, 1, 2, 3, 4, 5}, "h", "tcp", "80");
    s.mark_logged_in(token);
    s.update_username(token, "ann");
    s.mark_closed(token);
    // Starting again with the same token returns the same session. It reopens the session and
    // clears the expiry, but keeps the login state and the user name.
    EXPECT_EQ(s.start_session(token, std::nullopt, std::nullopt, std::nullopt, std::nullopt), id);
    auto rec = *s.get_session(token);
    // The record holds the id as a number while start_session returns text, hence the dump.
    EXPECT_EQ(rec["id"].dump(), id);
    EXPECT_EQ(rec["is_loggedIn"], 1);
    EXPECT_EQ(rec["is_closed"], 0);
    EXPECT_EQ(rec["user_name"], "ann");
    EXPECT_TRUE(rec["expiry_time"].is_null());
    s.update_expiry(token, dbtidy::DateTime{2031, 1, 1, 0, 0, 0});
    EXPECT_EQ((*s.get_session(token))["expiry_time"], "2031-01-01T00:00:00");
    EXPECT_FALSE(s.get_session(std::string(64, '0')));

    s.set_variable(id, "k", Value::binary(Bytes::container_type{0, 255}));
    // The bytes 00 FF become "AP8=" in base64, followed by a line feed.
    EXPECT_EQ(s.get_variable(id, "k"), "AP8=\n");  // read back as from MySQL
    EXPECT_TRUE(s.get_variable(id, "other").is_null());
    EXPECT_THROW(s.set_variable(id, "k", Value(Value::value_t::discarded)), TypeError);
}

TEST(InMemorySessionStorage, UsersResetCodesAndProfiles) {
    InMemorySessionStorage s;
    s.create_user("ann", "hash", "ann@example.org", "Ann", std::nullopt, "Lee");
    EXPECT_THROW(s.create_user("ann", "hash", "x@example.org"), LookupError);
    EXPECT_EQ((*s.get_user_by_username_or_email("ann@example.org"))["fullname"], "Ann Lee");
    s.set_user_reset_code("ann@example.org", "code");
    EXPECT_EQ((*s.get_user_by_reset_code("code"))["username"], "ann");
    s.update_user_password_by_reset_code("code", "hash2");
    EXPECT_FALSE(s.get_user_by_reset_code("code"));
    EXPECT_EQ((*s.get_user_by_username_or_email("ann"))["password"], "hash2");

    auto result = s.update_user_profile("ann", {.city = "Lima", .zip_code = "15001"});
    EXPECT_EQ(result["zip"], "15001");
    auto p = *s.get_user_profile("ann");
    // All the fields are present even though only two were set.
    EXPECT_EQ(p.size(), 18u);
    EXPECT_EQ(p["city"], "Lima");
    // The profile does not take over the user's name: the user record says "Ann Lee", yet this
    // field is empty.
    EXPECT_EQ(p["fullname"], "");
    EXPECT_THROW(s.update_user_profile("bob", {}), LookupError);
    EXPECT_FALSE(s.get_user_profile("bob"));
}

TEST(InMemorySessionStorage, RacingConsumersGetOneTrue) {
    InMemorySessionStorage s;
    // One round may happen to run in sequence, so the race is repeated.
    for (int round = 0; round < 50; ++round) {
        auto token = s.generate_session_id();
        // Both threads wait here until the other has arrived, so their calls overlap as closely as
        // possible. Each writes its own element of wins, which is read only after both joins.
        std::latch start(2);
        int wins[2] = {0, 0};
        auto consume = [&](int i) {
            start.arrive_and_wait();
            wins[i] = s.consume_session_id(token);
        };
        std::thread a(consume, 0), b(consume, 1);
        a.join();
        b.join();
        EXPECT_EQ(wins[0] + wins[1], 1);
    }
}

}  // namespace
}  // namespace corvane
