// The session context over the MySQL storage of the test server.

#include <corvane/session/session_context.hpp>

#include "session/storage/mysql_fixture.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using SessionContextMySQL = test::MySQLFixture;

// Writes the time with its seconds, in the text form that start takes. The 19 characters and the
// terminator fit into buf.
std::string expiry_text(int seconds_ahead) {
    auto t = dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::seconds(seconds_ahead));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

TEST_F(SessionContextMySQL, ContextsOfOneConfigurationShareOneStorage) {
    SessionContext a(test::mysql_config(schema_), schema_);
    SessionContext b(test::mysql_config(schema_), schema_);
    SessionContext other_schema(test::mysql_config(schema_), schema_ + "_x");
    // This has to be an ASSERT: the static_casts below are only valid once the storage is known to
    // be a MySQLSessionStorage.
    ASSERT_NE(dynamic_cast<MySQLSessionStorage*>(a._backend.get()), nullptr);
    EXPECT_EQ(a._backend, b._backend) << "one storage, and so one pool, per configuration";
    EXPECT_NE(a._backend, other_schema._backend);
    EXPECT_EQ(static_cast<MySQLSessionStorage&>(*a._backend).use_schema_name(), schema_);
    EXPECT_EQ(a.Connector, "mysqlconnector");
    EXPECT_EQ(a.db_config, test::mysql_config(schema_));

    // Many connections' operations leave at most one pool's worth of idle connections.
    for (int i = 0; i < 20; ++i) {
        // Each c is destroyed at the end of its round, while a and b keep the shared storage and
        // its pool alive. Twenty rounds must therefore leave no more than 5 idle connections
        // behind.
        SessionContext c(test::mysql_config(schema_), schema_);
        c.start(std::string(64, 'c'), std::nullopt, "tcp:127.0.0.1:1");
    }
    EXPECT_LE(static_cast<MySQLSessionStorage&>(*a._backend).idle_connections(), 5u);
}

TEST_F(SessionContextMySQL, ConnectionsOfOneTokenShareItsSession) {
    SessionContext first(test::mysql_config(schema_), schema_);
    const std::string token = first.generateSessionId();
    EXPECT_TRUE(first.validateNewSessionId(token));
    // Validating uses the token up, so the same token passes once and fails the second time.
    EXPECT_FALSE(first.validateNewSessionId(token));

    first.start(token, expiry_text(3600), "tcp:127.0.0.1:50000");
    first.updateUsername(nullptr, "ann");
    first.login(nullptr);
    first.set(nullptr, "afterLoginUrl", "/home");
    EXPECT_EQ(query("SELECT host, host_type, port, user_name FROM `%S`.session_state").at(0),
              Value({{"host", "127.0.0.1"}, {"host_type", "tcp"}, {"port", "50000"}, {"user_name", "ann"}}));

    // A new context on the same token finds the record that first wrote: the id, login, variable
    // and user all come from the database, although the peer's port differs.
    SessionContext second(test::mysql_config(schema_), schema_);
    second.start(token, expiry_text(3600), "tcp:127.0.0.1:50001");
    EXPECT_EQ(second.getDbSessionId(), first.getDbSessionId());
    EXPECT_TRUE(second.isLoggedIn());
    EXPECT_EQ(second.get("afterLoginUrl"), "/home");
    EXPECT_EQ(second.getCurrentUser(), "ann");

    second.loggedOff();
    EXPECT_FALSE(first.isLoggedIn()) << "no login state is kept in the context";
    // Both contexts point at one row, so this single stop marks it closed while second still
    // exists.
    first.stop();
    EXPECT_EQ(query("SELECT is_closed FROM `%S`.session_state").at(0)["is_closed"], 1);
}

TEST_F(SessionContextMySQL, ReopeningAnExpiredLoginLogsItOut) {
    const std::string token(64, 'e');
    SessionContext ctx(test::mysql_config(schema_), schema_);
    ctx.start(token, expiry_text(3600), "tcp:127.0.0.1:1");
    ctx.login(nullptr);
    // The expiry now lies 5 seconds back and nobody has logged out, so it is the expiry alone that
    // makes isLoggedIn false here.
    ctx.updateExpiry(nullptr, dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() - std::chrono::seconds(5)));
    EXPECT_FALSE(ctx.isLoggedIn());

    SessionContext later(test::mysql_config(schema_), schema_);
    // The stored expiry has to be examined before the new one is written. In the other order the
    // old login mark would stand beside an expiry an hour ahead, and later would count as logged
    // in.
    later.start(token, expiry_text(3600), "tcp:127.0.0.1:2");
    EXPECT_FALSE(later.isLoggedIn()) << "a new expiry must not revive the login";
    EXPECT_EQ(query("SELECT is_loggedIn FROM `%S`.session_state").at(0)["is_loggedIn"], 0);
}

TEST_F(SessionContextMySQL, ProfileOfTheLoggedInUser) {
    SessionContext ctx(test::mysql_config(schema_), schema_);
    ctx._backend->create_user("ann", "$2b$12$abcdefghijklmnopqrstuuJ1aKx0zK3yqYl6cUWk7x6ZlNbwnnyGe", "ann@example.org",
                              "Ann", std::nullopt, "Lee", "Main St", "Lima", "PE");
    ctx.start(std::string(64, 'p'), expiry_text(3600), "tcp:127.0.0.1:1");
    ctx.updateUsername(nullptr, "ann");
    auto profile = ctx.getUserProfile();
    // The absent middle name leaves no second space between the other two.
    EXPECT_EQ(profile["fullname"], "Ann Lee");
    EXPECT_EQ(profile["city"], "Lima");
    EXPECT_EQ(profile.size(), 19u);
    EXPECT_EQ(std::prev(profile.end()).key(), "functions");

    // Reading the profile above needed only the user name in the record. Changing it needs a login
    // as well, so the same context is refused here and accepted after login.
    EXPECT_THROW(ctx.updateUserProfile("A", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}), ValueError);
    ctx.login(nullptr);
    ctx.updateUserProfile("Anna", std::nullopt, "Lee", "ann@example.org", "Main St", "Cusco", "PE", "08000",
                          std::nullopt, "s.png", std::nullopt);
    EXPECT_EQ(ctx.getCurrentUsersFirst(), "Anna");
    EXPECT_EQ(ctx.getUserProfile()["city"], "Cusco");
    EXPECT_EQ(ctx.getCurrentUsersSmallImage(), "s.png");
    EXPECT_TRUE(ctx.getCurrentUsersLargeImage().is_null());
}

TEST_F(SessionContextMySQL, RawConnectionsAreNewEachTime) {
    SessionContext ctx(test::mysql_config(schema_), schema_);
    auto one = ctx.createSessionDbConnection();
    auto two = ctx._get_connection();
    ASSERT_TRUE(one && two);
    // The server gives each open connection its own thread id, so unequal ids show that the second
    // call did not hand back the first connection.
    EXPECT_NE(one->thread_id(), two->thread_id());
    one->ping();

    Value refused = test::mysql_config(schema_);
    refused["password"] = "wrong";
    // Building the context with a wrong password does not throw; the refusal comes only with the
    // attempt to connect.
    SessionContext bad(refused, schema_);
    EXPECT_THROW(bad.createSessionDbConnection(), dbtidy::DatabaseError) << "the server's refusal passes unchanged";
}

}  // namespace
}  // namespace corvane
