/*
 * Runs the database layer against a live MySQL server, covering value conversion, filtering, row
 * counts, transactions, error mapping and connection handling. The fixture gives each of its tests
 * a schema of its own and an open connection that has it selected. Statements name the table as
 * %T, which t() expands to a schema-qualified name, so the same text works on a second connection.
 * Writes stay in an open transaction until the test commits or rolls back. The tests at the end
 * use no table and open their own connections.
 */
#include <corvane/dbtidy.hpp>

#include "support/mysql_settings.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::dbtidy {
namespace {


// The test's name becomes part of the schema name. MySQL allows 64 characters there and the prefix
// takes 7, so a test name may have at most 57.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_MYSQL();
        // One schema per test, so tests can run in parallel.
        schema_ = std::string("dbtidy_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Connects without naming a schema, because the test's schema does not exist yet.
        conn_ = Connection::create("mysqlconnector", test::mysql_config());
        // The leading DROP clears what a run that ended before TearDown left behind. The closing
        // USE lets later statements on this connection run in the new schema.
        conn_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`; CREATE DATABASE `" + schema_ + "`; USE `" +
                              schema_ + "`;" + R"(
            CREATE TABLE item (
              id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
              `key` VARCHAR(64) NOT NULL,
              label TEXT NULL,
              data LONGBLOB NULL,
              amount DECIMAL(10,2) NULL,
              ratio DOUBLE NULL,
              big BIGINT UNSIGNED NULL,
              flag TINYINT(1) NOT NULL DEFAULT 0,
              at DATETIME(6) NULL,
              day DATE NULL,
              span TIME NULL,
              UNIQUE KEY uq_key (`key`)
            ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;)");
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early, and conn_ is still null if no
        // connection was made.
        if (conn_) conn_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`");
    }

    // A separate session, for seeing what conn_ has committed. Release it before TearDown: an open
    // transaction that has read the table holds a metadata lock, and DROP DATABASE would wait for
    // it.
    std::unique_ptr<Connection> other() { return Connection::create("mysqlconnector", test::mysql_config(schema_)); }
    /// `text` with "%T" replaced by the test's item table.
    std::string t(std::string text) const {
        // Replaces the first %T only. A text without one makes find return npos, and replace then
        // throws std::out_of_range.
        auto at = text.find("%T");
        return text.replace(at, 2, "`" + schema_ + "`.item");
    }

    // Returns the new row's id and does not commit. Without a label the column is set to NULL.
    std::uint64_t insert(Connection& c, const std::string& key, Param label = nullptr) {
        return Access::insert_one(c, t("INSERT INTO %T(`key`, label) VALUES(%s, %s)"),
                                  {key, label});
    }

    std::string schema_;
    std::unique_ptr<Connection> conn_;
};

TEST_F(AccessTest, ValuesKeepTheirKinds) {
    // Zero bytes at the start and end show that the blob travels by length and is not cut at a
    // terminator.
    Bytes blob(std::vector<std::uint8_t>{0, 1, 2, 255, 0});
    std::string long_text(5000, 'x');
    long_text += "\xc3\xa9\xf0\x9f\x98\x80";  // é and an emoji: longer than the fetch buffer
    // The text is 5006 bytes long: 5000 plus 2 for the accented letter and 4 for the emoji. The
    // integer is the largest unsigned 64-bit value, which a signed type could not hold. The date
    // and the time span go in as plain text, while the timestamp uses DateTime.
    auto id = Access::insert_one(
        *conn_,
        t("INSERT INTO %T(`key`, label, data, amount, ratio, big, flag, at, day, span) "
        "VALUES(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)"),
        {"k1", long_text, blob, 12.5, 0.1, std::uint64_t(18446744073709551615ull), true,
         DateTime{2024, 2, 29, 23, 59, 58, 123456}, "2024-03-01", "-01:02:03"});
    EXPECT_EQ(id, 1u);
    auto result = Access::select(*conn_, t("SELECT * FROM %T WHERE id=%s"), 0, {id});
    ASSERT_EQ(result.rows.size(), 1u);
    auto row = Access::iter_object(result).at(0);
    EXPECT_EQ(row["id"], 1);
    EXPECT_EQ(row["key"], "k1");
    EXPECT_EQ(row["label"], long_text);
    ASSERT_TRUE(row["data"].is_binary());
    EXPECT_EQ(row["data"].get_binary(), blob);
    EXPECT_EQ(row["amount"], 12.5);
    EXPECT_EQ(row["ratio"], 0.1);
    EXPECT_EQ(row["big"].get<std::uint64_t>(), 18446744073709551615ull);
    // TINYINT(1) comes back as the integer 1, not as a boolean, although true was bound.
    EXPECT_EQ(row["flag"], 1);
    EXPECT_EQ(row["at"], "2024-02-29T23:59:58.123456");
    EXPECT_EQ(row["day"], "2024-03-01");
    EXPECT_EQ(row["span"], "-01:02:03");
    // One kind per column, in table order. TEXT and LONGBLOB must be told apart here, as label is
    // text and data is bytes.
    std::vector<ColumnKind> kinds = {ColumnKind::integer,   ColumnKind::text,    ColumnKind::text,
                                     ColumnKind::bytes,     ColumnKind::decimal, ColumnKind::floating,
                                     ColumnKind::integer,   ColumnKind::integer, ColumnKind::date_time,
                                     ColumnKind::date,      ColumnKind::time};
    EXPECT_EQ(result.kinds, kinds);
    // NULL comes back as none, whatever the column.
    insert(*conn_, "k2");
    auto nulls = Access::iter_object(Access::search(*conn_, t("SELECT * FROM %T"), 0, {{"key", "k2"}}));
    ASSERT_EQ(nulls.size(), 1u);
    // The columns left out, id, key and flag, are declared NOT NULL.
    for (const char* col : {"label", "data", "amount", "ratio", "big", "at", "day", "span"})
        EXPECT_TRUE(nulls[0][col].is_null()) << col;
}

TEST_F(AccessTest, SearchFiltersOrdersAndQuotes) {
    // Inserted out of key order, so that a result in sorted order cannot be mere insertion order.
    insert(*conn_, "b", "two");
    insert(*conn_, "a", "one");
    insert(*conn_, "c", "one");
    std::string select = t("SELECT `id`,`key`,`label` FROM %T");
    auto all = Access::search(*conn_, select, 0);
    EXPECT_EQ(all.columns, (std::vector<std::string>{"id", "key", "label"}));
    EXPECT_EQ(all.rows.size(), 3u);
    // The leading minus asks for descending order: of the two rows labelled "one", "c" comes
    // before "a".
    auto ones = Access::iter_object(Access::search(*conn_, select, 0, std::string("-key"), {{"label", "one"}}));
    ASSERT_EQ(ones.size(), 2u);
    EXPECT_EQ(ones[0]["key"], "c");
    EXPECT_EQ(ones[1]["key"], "a");
    // `key` is a reserved word: filter columns are quoted.
    EXPECT_EQ(Access::search(*conn_, select, 0, {{"key", "a"}, {"label", "one"}}).rows.size(), 1u);
    // Values are bound: a quote in a value is data, not SQL.
    EXPECT_TRUE(Access::search(*conn_, select, 0, {{"key", "a' OR '1'='1"}}).rows.empty());
    // A column name cannot break out of its quotes.
    EXPECT_THROW(Access::search(*conn_, select, 0, {{"key` = 'a' OR `key", "x"}}), DatabaseError);
    // Chunked reads return the same rows, in chunks of the given size.
    EXPECT_EQ(Access::search(*conn_, select, 2, std::string("id"), {}).rows, Access::search(*conn_, select, 0, std::string("id"), {}).rows);
    std::vector<std::size_t> sizes;
    Access::search_chunks(*conn_, select, 2, std::string("id"), {},
                          [&](const ResultSet& chunk) { sizes.push_back(chunk.rows.size()); });
    // Three rows in chunks of two give 2 and then 1; no empty chunk follows the short one.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
}

TEST_F(AccessTest, WritesCountRowsAndWaitForCommit) {
    auto n = Access::insert_many(*conn_, t("INSERT INTO %T(`key`) VALUES(%s)"),
                                 {{"x1"}, {"x2"}, {"x3"}});
    EXPECT_EQ(n, 3u);
    // The count is the sum over all parameter sets: 1 for x1, 1 for x2 and 0 for "nope", which
    // matches no row.
    auto changed = Access::update_many(*conn_, t("UPDATE %T SET label=%s WHERE `key`=%s"),
                                       {{"L", "x1"}, {"L", "x2"}, {"L", "nope"}});
    EXPECT_EQ(changed, 2u);
    // Removes x1 and x2, so x3 is the only row left to be committed and counted below.
    EXPECT_EQ(Access::update_one(*conn_, t("DELETE FROM %T WHERE label=%s"), {"L"}), 2u);
    // Nothing is visible elsewhere before the commit.
    auto reader = other();
    std::string count = t("SELECT COUNT(*) AS n FROM %T");
    EXPECT_EQ(Access::select(*reader, count, 0, {}).rows[0][0], 0);
    conn_->commit();
    reader->rollback();  // end the reader's snapshot
    EXPECT_EQ(Access::select(*reader, count, 0, {}).rows[0][0], 1);
    insert(*conn_, "gone");
    conn_->rollback();
    // COUNT(*) yields a row even when nothing matches, so the check is on its value and not on the
    // number of rows.
    EXPECT_TRUE(Access::search(*conn_, count, 0, {{"key", "gone"}}).rows[0][0] == 0);
}

TEST_F(AccessTest, ErrorsAreTypedAndCarryNoDuplicateValue) {
    insert(*conn_, "secret-token-value");
    try {
        insert(*conn_, "secret-token-value");
        // Reached only if the duplicate was accepted; without it the test would pass when nothing
        // is thrown.
        FAIL() << "no error";
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.code(), 1062u);
        EXPECT_EQ(e.sqlstate(), "23000");
        // MySQL's own text for error 1062 quotes the duplicate value. The exact comparison pins a
        // message that names the key but leaves the value out.
        EXPECT_EQ(std::string(e.what()), "1062 (23000): Duplicate entry for key 'uq_key'");
    }
    // One placeholder and no parameters: a count mismatch is a TypeError, not a DatabaseError.
    EXPECT_THROW(Access::insert_one(*conn_, t("INSERT INTO %T(`key`) VALUES(%s)"), {}),
                 TypeError);
    EXPECT_THROW(Access::select(*conn_, t("SELECT nope FROM %T"), 0, {}), DatabaseError);
    // An array cannot be bound as a single parameter, and this is refused when the Param is built,
    // before any statement exists.
    EXPECT_THROW(Param(Value::array({1})), TypeError);
}

TEST(Connection, RefusesBadSettingsWithoutShowingThePassword) {
    CORVANE_REQUIRE_MYSQL();
    // The driver name and the shape of the settings are checked separately: an unknown name and a
    // non-object value both give ValueError.
    EXPECT_THROW(Connection::create("sqlite", test::mysql_config()), ValueError);
    EXPECT_THROW(Connection::create("mysqlconnector", Value::array()), ValueError);
    auto config = test::mysql_config();
    config["password"] = "wrong-password-xyz";
    try {
        Connection::create("mysqlconnector", config);
        FAIL() << "connected";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).find("wrong-password-xyz"), std::string::npos) << e.what();
        // 1045 is the server's access-denied code, which shows that the login was tried and the
        // settings were not refused beforehand.
        EXPECT_EQ(e.code(), 1045u);
    }
}

TEST(Connection, PingReconnectsAfterTheServerDropsIt) {
    CORVANE_REQUIRE_MYSQL();
    auto conn = Connection::create("mysqlconnector", test::mysql_config());
    auto killer = Connection::create("mysqlconnector", test::mysql_config());
    // Read before the kill, both to name the session to end and to compare with the one opened by
    // the reconnect.
    auto old_id = conn->thread_id();
    Access::update_one(*killer, "KILL %s", {static_cast<std::uint64_t>(old_id)});
    // With reconnecting off, ping must report the lost session. The order matters, because the
    // next ping replaces it and would hide the loss.
    EXPECT_THROW(conn->ping(false), DatabaseError);
    conn->ping(true, 1);
    EXPECT_NE(conn->thread_id(), old_id);
    EXPECT_EQ(Access::select(*conn, "SELECT 1", 0, {}).rows[0][0], 1);
}

TEST(Connection, ReadTimeoutEndsAStuckQuery) {
    CORVANE_REQUIRE_MYSQL();
    auto config = test::mysql_config();
    config["read_timeout"] = 1;
    auto conn = Connection::create("mysqlconnector", config);
    try {
        // Sleeps far longer than the limit set above, so returning normally means that the timeout
        // did not work, and FAIL is reached.
        Access::select(*conn, "SELECT SLEEP(20)", 0, {});
        FAIL() << "no timeout";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 2013u) << e.what();  // lost connection during query
    }
}

}  // namespace
}  // namespace corvane::dbtidy
