/*
 * Tests the connection pool against a real MySQL server, both directly and through the session
 * storage that uses it. Connections are checked out, returned when their handle is closed or
 * destroyed, and then kept idle for reuse. Several tests have the server end a connection, idle or
 * in use, to see that a dead one is not handed out again. The fixture gives each test its own
 * schema, which also tells its connections apart.
 */
#include "session/storage/connection_pool.hpp"

#include "mysql_fixture.hpp"

#include <atomic>
#include <thread>

namespace corvane {
namespace {

using Pool = test::MySQLFixture;

TEST_F(Pool, KeepsAtMostPoolSizeIdleConnections) {
    auto pool = std::make_shared<detail::ConnectionPool>("mysqlconnector", test::mysql_config(schema_), 5);
    {
        std::vector<detail::PooledConnection> six;
        for (int i = 0; i < 6; ++i) six.push_back(pool->checkout());
        EXPECT_EQ(pool->idle_count(), 0u);  // checkouts never wait for each other
    }
    // Six came back but only five are kept: the size limits idle connections, not checkouts. A
    // size of 0, used next, sets no limit.
    EXPECT_EQ(pool->idle_count(), 5u);
    auto unbounded = std::make_shared<detail::ConnectionPool>("mysqlconnector", test::mysql_config(schema_), 0);
    {
        std::vector<detail::PooledConnection> many;
        for (int i = 0; i < 8; ++i) many.push_back(unbounded->checkout());
    }
    EXPECT_EQ(unbounded->idle_count(), 8u);
}

TEST_F(Pool, ReleaseRollsBackAndASecondCloseDoesNothing) {
    auto pool = std::make_shared<detail::ConnectionPool>("mysqlconnector", test::mysql_config(schema_), 5);
    auto c = pool->checkout();
    dbtidy::Access::insert_one(*c, "INSERT INTO `" + schema_ + "`.new_session_ids(new_session_id) VALUES(%s)", {"x"});
    c.close();
    // Were this close to return the connection again, the idle count would be 2.
    c.close();
    EXPECT_EQ(pool->idle_count(), 1u);
    // Counted on the admin connection. The insert was never committed, so the rollback on return
    // leaves nothing to see.
    EXPECT_EQ(count("new_session_ids"), 0);
}

TEST_F(Pool, DroppedIdleConnectionsAreReplacedUnseen) {
    storage_->generate_session_id();
    storage_->generate_session_id();
    // The two calls ran one after the other, so the second reused the connection of the first.
    EXPECT_EQ(storage_->idle_connections(), 1u);
    EXPECT_EQ(kill_idle_connections(), 1);
    auto token = storage_->generate_session_id();  // the check reconnects
    EXPECT_TRUE(storage_->consume_session_id(token));
    EXPECT_EQ(storage_->idle_connections(), 1u);
}

TEST_F(Pool, ConnectionsEndedByTheServersIdleTimeoutAreReplaced) {
    auto pool = std::make_shared<detail::ConnectionPool>("mysqlconnector", test::mysql_config(schema_), 5);
    unsigned long first_id = 0;
    {
        auto c = pool->checkout();
        first_id = c->thread_id();
        // Applies to this session only, so the server ends this connection after one idle second
        // and leaves the others alone.
        dbtidy::Access::update_one(*c, "SET SESSION wait_timeout=1", {});
    }
    // Wait until the server has ended the idle connection.
    for (int i = 0; i < 100 && !query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID=%s", {first_id}).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto c = pool->checkout();
    // The server gives each connection its own id, so a different one proves that a new connection
    // was opened.
    EXPECT_NE(c->thread_id(), first_id);
    EXPECT_EQ(dbtidy::Access::select(*c, "SELECT 1", 0, {}).rows.at(0).at(0), 1);
}

TEST_F(Pool, AConnectionThatCannotRollBackIsNotReused) {
    auto pool = std::make_shared<detail::ConnectionPool>("mysqlconnector", test::mysql_config(schema_), 5);
    {
        auto c = pool->checkout();
        // The connection is killed while checked out, so the rollback at the end of the block
        // fails and the pool drops it.
        ASSERT_EQ(kill_idle_connections(), 1);
    }
    EXPECT_EQ(pool->idle_count(), 0u);
}

TEST_F(Pool, OnePoolPerConfigurationForTheProcess) {
    MySQLSessionStorage other(test::mysql_config(schema_), schema_);
    storage_->generate_session_id();
    // other has run nothing yet, so the idle connection it reports comes from the pool it shares
    // with storage_. A different pool size, as below, leads to a separate pool.
    EXPECT_EQ(other.idle_connections(), 1u);
    MySQLSessionStorage bigger(test::mysql_config(schema_), schema_, "mysqlconnector", 9);
    EXPECT_EQ(bigger.idle_connections(), 0u);
}

TEST_F(Pool, ConcurrentLoad) {
    constexpr int threads = 16, rounds = 20;
    std::atomic<int> failures{0}, consumed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    if (storage_->consume_session_id(storage_->generate_session_id())) ++consumed;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // 16 threads with 20 rounds each make 320 tokens, and each must be consumed exactly once.
    EXPECT_EQ(consumed.load(), threads * rounds);
    EXPECT_LE(storage_->idle_connections(), 5u);
    EXPECT_EQ(count("new_session_ids"), 0);
}

}  // namespace
}  // namespace corvane
