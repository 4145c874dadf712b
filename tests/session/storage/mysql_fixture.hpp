#pragma once
// A fresh schema per test, created with the schema script, so tests can run in parallel.

#include <corvane/dbtidy.hpp>
#include <corvane/ddl_script.hpp>
#include <corvane/session/storage/mysql_session_storage.hpp>

#include "support/mysql_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace corvane::test {

class MySQLFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_MYSQL();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        schema_ = std::string("cst_") + info->test_suite_name() + "_" + info->name();
        std::transform(schema_.begin(), schema_.end(), schema_.begin(),
                       [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '_'; });
        schema_ = schema_.substr(0, 64);
        admin_ = dbtidy::Connection::create("mysqlconnector", mysql_config());
        admin_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`");
        admin_->execute_script(generate_ddl_script(schema_));
        // The database setting tells this test's connections apart from other tests' ones.
        storage_ = std::make_unique<MySQLSessionStorage>(mysql_config(schema_), schema_);
    }
    void TearDown() override {
        storage_.reset();
        if (admin_) admin_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`");
    }

    /// Rows of a statement on the admin connection, as maps; `%S` stands for the schema.
    std::vector<Value> query(std::string statement, const dbtidy::Params& params = {}) {
        for (auto at = statement.find("%S"); at != std::string::npos; at = statement.find("%S"))
            statement.replace(at, 2, schema_);
        admin_->rollback();  // a fresh snapshot
        return dbtidy::Access::iter_object(dbtidy::Access::select(*admin_, statement, 0, params));
    }
    std::int64_t count(const std::string& table) {
        return query("SELECT COUNT(*) AS n FROM `%S`." + table).at(0)["n"].get<std::int64_t>();
    }
    /// Kills every server connection of this test's database but the admin's, as a server
    /// with a short wait_timeout would kill idle ones. Call it while no operation runs.
    int kill_idle_connections() {
        int killed = 0;
        for (auto& row : query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB=%s AND ID<>%s",
                               {schema_, static_cast<std::uint64_t>(admin_->thread_id())})) {
            dbtidy::Access::update_one(*admin_, "KILL %s", {row["ID"]});
            ++killed;
        }
        return killed;
    }

    std::string schema_;
    std::unique_ptr<dbtidy::Connection> admin_;
    std::unique_ptr<MySQLSessionStorage> storage_;
};

}  // namespace corvane::test
