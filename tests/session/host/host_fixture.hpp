#pragma once
// Session host tests drive the calls through connection objects, as a browser would: server
// classes that mix SessionHost into the protocol, built with make_connection on a fake
// transport, over the in-memory storage or a real MariaDB schema made fresh for each test.

#include <corvane/session/session_host.hpp>

#include "support/fake_connection.hpp"
#include "support/mysql_settings.hpp"

#include <corvane/dbtidy.hpp>
#include <corvane/ddl_script.hpp>
#include <corvane/marks.hpp>
#include <corvane/password_hash.hpp>
#include <corvane/session/session_context.hpp>
#include <corvane/session/storage/in_memory_session_storage.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace corvane::test {

/// Where the next `AccountsApp` connection keeps its sessions and users.
struct AccountsStore {
    static inline std::shared_ptr<SessionStorageBackend> backend;  // in memory, shared by connections
    static inline std::optional<Value> db_config;                  // or MySQL
    static inline std::string schema = "brenholt";
};

/// A server class with accounts: over MySQL as an application would configure it, or over a
/// shared in-memory storage whose user operations it admits.
class AccountsApp : public WebSocketRPCServerProtocol, public SessionHost {
public:
    AccountsApp()
        : SessionHost({.db_config = AccountsStore::db_config,
                       .use_schema_name = AccountsStore::schema,
                       .storage_backend = AccountsStore::backend}) {}
    bool _has_user_management() override { return AccountsStore::backend || SessionHost::_has_user_management(); }
    std::string secret() { return "for logged-in eyes"; }
};

/// A server class that keeps SessionHost's defaults: in memory, no accounts.
class PlainApp : public WebSocketRPCServerProtocol, public SessionHost {};

/// A server class whose own check admits "carol" with "letmein".
class CustomApp : public WebSocketRPCServerProtocol, public SessionHost {
public:
    bool _authenticate_user(const std::string& username, const std::string& password) override {
        return username == "carol" && password == "letmein";
    }
};

/// One connection object on a fake transport, with helpers to call it.
template <class App>
struct HostConnection : FakeConnection<App> {
    HostConnection() : FakeConnection<App>(make_connection<App>()) {}

    /// The whole answer to one call.
    Value ask(const std::string& name, Value args = Value::object()) {
        const auto before = this->transport->frames.size();
        this->send_value(call(name, std::move(args), static_cast<int>(before) + 1));
        auto m = this->wait_messages(before + 1, 30);
        EXPECT_EQ(m.size(), before + 1) << name << ": no answer";
        return m.size() > before ? m.back() : Value();
    }
    /// The "return" of a call that must succeed.
    Value ret(const std::string& name, Value args = Value::object()) {
        Value answer = ask("SessionHost." + name, std::move(args));
        EXPECT_FALSE(answer.contains("error")) << name << ": " << answer.dump();
        return answer.value("return", Value());
    }
    std::string new_token() { return ret("getNewSessionId").template get<std::string>(); }
    SessionStorageBackend& backend() { return *this->conn->_get_backend(); }
};

inline Value login_args(const std::string& token, const std::string& user, const std::string& password,
                        bool remember = false) {
    return {{"sessionid", token}, {"username", user},          {"password", password},
            {"remember", remember}, {"currentUrl", "/login"}, {"afterLoginUrl", "/home"}};
}

enum class Store { memory, mysql };

inline std::string store_name(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::memory ? "Memory" : "MySQL";
}

/// Runs a test over each storage: the in-memory one, and a fresh MariaDB schema.
class HostStoreTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        AccountsStore::backend.reset();
        AccountsStore::db_config.reset();
        AccountsStore::schema = "brenholt";
        if (GetParam() == Store::memory) {
            AccountsStore::backend = std::make_shared<InMemorySessionStorage>();
            return;
        }
        CORVANE_REQUIRE_MYSQL();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        schema_ = std::string("csh_") + info->name();
        std::transform(schema_.begin(), schema_.end(), schema_.begin(),
                       [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '_'; });
        schema_ = schema_.substr(0, 64);
        admin_ = dbtidy::Connection::create("mysqlconnector", mysql_config());
        admin_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`");
        admin_->execute_script(generate_ddl_script(schema_));
        AccountsStore::db_config = mysql_config(schema_);
        AccountsStore::schema = schema_;
    }
    void TearDown() override {
        AccountsStore::backend.reset();
        AccountsStore::db_config.reset();
        if (admin_) admin_->execute_script("DROP DATABASE IF EXISTS `" + schema_ + "`");
    }

    /// Adds an account straight to the storage, as an earlier registration would have.
    static void add_account(SessionStorageBackend& backend, const std::string& username, const std::string& password,
                            const std::string& email) {
        backend.create_user(username, password.empty() ? "" : hash_password(password), email, "Alice", "", "Liddell",
                            "1 Rabbit Hole", "Oxford", "UK");
    }

    std::string schema_;
    std::unique_ptr<dbtidy::Connection> admin_;
};

}  // namespace corvane::test
