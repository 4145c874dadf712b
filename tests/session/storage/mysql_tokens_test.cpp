/*
 * Runs MySQLSessionStorage against a real server, covering one-time tokens in new_session_ids and
 * session rows in session_state that are found by their token. The calls under test go through
 * storage_, while admin_ reads the tables directly or breaks them on purpose. Tokens and Sessions
 * are aliases of one fixture and differ just in the suite name, which becomes part of the schema
 * name. After a provoked failure, idle_connections() shows that the connection went back to the
 * pool.
 */
#include "mysql_fixture.hpp"

#include "support/log_capture.hpp"

#include <latch>
#include <regex>
#include <thread>

namespace corvane {
namespace {

using Tokens = test::MySQLFixture;
using Sessions = test::MySQLFixture;

TEST_F(Tokens, IssuedTokenIsConsumedExactlyOnce) {
    auto a = storage_->generate_session_id(), b = storage_->generate_session_id();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(count("new_session_ids"), 2);
    // The capture starts before the refusals: a used, unknown or malformed token is an ordinary
    // false and must not be logged, unlike the server error in the next test.
    test::LogCapture logs;
    EXPECT_TRUE(storage_->consume_session_id(a));
    EXPECT_FALSE(storage_->consume_session_id(a));
    EXPECT_FALSE(storage_->consume_session_id(std::string(64, 'f')));  // well-formed, never issued
    // Malformed by length: 0, 63 and 65 characters instead of 64. None of them may use up b, which
    // is consumed at the end.
    for (auto wrong : {std::string(), b.substr(1), b + "0"}) EXPECT_FALSE(storage_->consume_session_id(wrong));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(count("new_session_ids"), 1);
    EXPECT_TRUE(storage_->consume_session_id(b));
}

TEST_F(Tokens, FailedConsumptionWarnsWithoutTheTokenAndKeepsIt) {
    auto token = storage_->generate_session_id();
    // With the table renamed, the consuming statement fails in the server, while the token's row
    // survives under the other name and can be consumed once the table is back.
    admin_->execute_script("RENAME TABLE `" + schema_ + "`.new_session_ids TO `" + schema_ + "`.moved");
    test::LogCapture logs;
    EXPECT_FALSE(storage_->consume_session_id(token));
    auto warnings = logs.texts("corvane.session.storage.mysql", spdlog::level::warn);
    // Must be an ASSERT, since warnings[0] is read right after it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not consume session token: 1146 (42S02): Table", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[0].find(token), std::string::npos);
    EXPECT_EQ(storage_->idle_connections(), 1u);  // rolled back and returned
    admin_->execute_script("RENAME TABLE `" + schema_ + "`.moved TO `" + schema_ + "`.new_session_ids");
    EXPECT_TRUE(storage_->consume_session_id(token));
}

TEST_F(Tokens, TwoRacingConsumersGetOneTrue) {
    constexpr int rounds = 30;
    std::vector<std::string> tokens;
    for (int i = 0; i < rounds; ++i) tokens.push_back(storage_->generate_session_id());
    std::vector<int> wins(rounds, 0);
    // The latch holds both threads until the second one arrives. They then walk the same tokens in
    // the same order, which makes them meet on the same row as often as possible.
    std::latch start(2);
    auto consumer = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i)
            if (storage_->consume_session_id(tokens[static_cast<std::size_t>(i)])) ++wins[static_cast<std::size_t>(i)];
    };
    // Each thread counts in a vector of its own; a shared one would be a data race on the
    // counters.
    std::vector<int> other(rounds, 0);
    std::thread first(consumer);
    std::thread second([&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i)
            if (storage_->consume_session_id(tokens[static_cast<std::size_t>(i)])) ++other[static_cast<std::size_t>(i)];
    });
    first.join();
    second.join();
    // A sum of 2 would mean that both consumers won the token, 0 that it was lost to both.
    for (int i = 0; i < rounds; ++i) EXPECT_EQ(wins[static_cast<std::size_t>(i)] + other[static_cast<std::size_t>(i)], 1) << i;
    EXPECT_EQ(count("new_session_ids"), 0);
}

TEST_F(Sessions, StartCreatesThenReopensKeepingTheLogin) {
    std::string token(64, 'a');
    dbtidy::DateTime expiry{2031, 5, 6, 7, 8, 9};
    auto id = storage_->start_session(token, expiry, "10.1.2.3", "tcp", "5555");
    // The id is returned as text, so the numeric column is dumped to its digits for the
    // comparison.
    EXPECT_EQ(id, query("SELECT id FROM `%S`.session_state").at(0)["id"].dump());
    auto rec = storage_->get_session(token);
    ASSERT_TRUE(rec);
    std::vector<std::string> keys;
    for (auto& [k, v] : rec->items()) keys.push_back(k);
    // The vectors compare in order, so this fixes the key order as well as the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"cookie_id", "expiry_time", "host", "host_type", "id", "is_closed",
                                              "is_loggedIn", "port", "update_time", "user_name"}));
    EXPECT_EQ((*rec)["cookie_id"], token);
    EXPECT_EQ((*rec)["expiry_time"], "2031-05-06T07:08:09");
    EXPECT_EQ((*rec)["host"], "10.1.2.3");
    EXPECT_EQ((*rec)["host_type"], "tcp");
    EXPECT_EQ((*rec)["port"], "5555");
    EXPECT_EQ((*rec)["is_closed"], 0);
    EXPECT_EQ((*rec)["is_loggedIn"], 0);
    EXPECT_TRUE((*rec)["user_name"].is_null());
    EXPECT_TRUE((*rec)["update_time"].is_null());

    storage_->mark_logged_in(token);
    storage_->update_username(token, "ann");
    storage_->mark_closed(token);
    EXPECT_EQ((*storage_->get_session(token))["is_closed"], 1);
    // Reopening finds the row by its token and returns the same id. It clears is_closed and
    // overwrites expiry and address, here with NULL, but leaves the login flag and the user name
    // alone.
    EXPECT_EQ(storage_->start_session(token, std::nullopt, std::nullopt, std::nullopt, std::nullopt), id);
    rec = storage_->get_session(token);
    EXPECT_EQ((*rec)["is_closed"], 0);
    EXPECT_EQ((*rec)["is_loggedIn"], 1);
    EXPECT_EQ((*rec)["user_name"], "ann");
    for (const char* cleared : {"expiry_time", "host", "host_type", "port"}) EXPECT_TRUE((*rec)[cleared].is_null()) << cleared;
    EXPECT_TRUE(dbtidy::DateTime::parse((*rec)["update_time"].get<std::string>()));
}

TEST_F(Sessions, UpdatesChangeOnlyTheirColumns) {
    std::string token(64, 'b');
    storage_->start_session(token, dbtidy::DateTime{2030, 1, 1, 0, 0, 0}, "h", "tcp", "1");
    // The type comes before the host here, whereas start_session takes the host first. Both are
    // text, so swapped arguments would compile.
    storage_->update_ip_address(token, "unix", "sock", "0");
    auto rec = *storage_->get_session(token);
    EXPECT_EQ(rec["host_type"], "unix");
    EXPECT_EQ(rec["host"], "sock");
    EXPECT_EQ(rec["port"], "0");
    // An absent value is written as NULL; it does not mean "keep the old one".
    storage_->update_ip_address(token, std::nullopt, std::nullopt, std::nullopt);
    storage_->update_expiry(token, std::nullopt);
    rec = *storage_->get_session(token);
    for (const char* cleared : {"expiry_time", "host", "host_type", "port"}) EXPECT_TRUE(rec[cleared].is_null()) << cleared;
    storage_->mark_logged_in(token);
    storage_->mark_logged_out(token);
    storage_->mark_closed(token);
    storage_->mark_opened(token);
    rec = *storage_->get_session(token);
    EXPECT_EQ(rec["is_loggedIn"], 0);
    EXPECT_EQ(rec["is_closed"], 0);
    storage_->update_expiry(token, dbtidy::DateTime{2029, 12, 31, 23, 59, 59});
    EXPECT_EQ((*storage_->get_session(token))["expiry_time"], "2029-12-31T23:59:59");
    // A token without a session row: nothing changes, nothing is reported.
    std::string unknown(64, 'c');
    storage_->mark_logged_in(unknown);
    storage_->update_username(unknown, "x");
    EXPECT_FALSE(storage_->get_session(unknown));
    EXPECT_EQ(count("session_state"), 1);
}

TEST_F(Sessions, FailuresReachTheCallerAndTheConnectionIsReused) {
    admin_->execute_script("DROP TABLE `" + schema_ + "`.session_variable_blob; DROP TABLE `" + schema_ +
                           "`.session_state");
    // Unlike consume_session_id, which logs a server error and answers false, these calls let it
    // through to the caller.
    EXPECT_THROW(storage_->start_session(std::string(64, 'd'), std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                 dbtidy::DatabaseError);
    EXPECT_THROW(storage_->get_session(std::string(64, 'd')), dbtidy::DatabaseError);
    EXPECT_EQ(storage_->idle_connections(), 1u);
    EXPECT_FALSE(storage_->generate_session_id().empty());  // still usable
    // Unreachable server: the connection error propagates.
    auto config = test::mysql_config(schema_);
    // The constructor has to succeed even with this port; the error is expected from the first
    // call that needs a connection.
    config["port"] = 1;
    MySQLSessionStorage nowhere(config, schema_);
    EXPECT_THROW(nowhere.generate_session_id(), dbtidy::DatabaseError);
}

}  // namespace
}  // namespace corvane
