#pragma once
/// \file
/// `corvane::InMemorySessionStorage`: the session storage kept in process memory.

#include <corvane/session/storage/session_storage_backend.hpp>

#include <memory>

namespace corvane {

/// Does in memory what `MySQLSessionStorage` does in tables: one-time tokens, session records,
/// session variables (kept in the same stored form, so values read back alike), users with
/// addresses, reset codes and profiles. Each instance has its own data and is thread-safe.
/// It answers false to `supports_user_management`: the session host's account calls need
/// MySQL; its user lookups still work for a host that adds users through `create_user`.
class InMemorySessionStorage : public SessionStorageBackend {
public:
    InMemorySessionStorage();
    ~InMemorySessionStorage() override;

    std::string generate_session_id() override;
    bool consume_session_id(const std::string& session_id) override;
    std::string start_session(const std::string& session_id, const Expiry& expiry, const OptionalText& peer_host,
                              const OptionalText& peer_host_type, const OptionalText& peer_port) override;
    void update_expiry(const std::string& session_id, const Expiry& expiry) override;
    void update_username(const std::string& session_id, const std::string& username) override;
    void update_ip_address(const std::string& session_id, const OptionalText& host_type, const OptionalText& host,
                           const OptionalText& port) override;
    void mark_logged_in(const std::string& session_id) override;
    void mark_logged_out(const std::string& session_id) override;
    void mark_opened(const std::string& session_id) override;
    void mark_closed(const std::string& session_id) override;
    std::optional<Value> get_session(const std::string& session_id) override;

    void set_variable(const std::string& db_session_id, const std::string& key, const Value& value) override;
    Value get_variable(const std::string& db_session_id, const std::string& key) override;

    bool supports_user_management() override;

    std::optional<Value> get_user_by_username_or_email(const std::string& username_or_email) override;
    std::optional<Value> get_user_by_reset_code(const std::string& reset_code) override;
    std::string create_user(const std::string& username, const std::string& hashed_password,
                            const std::string& email, const OptionalText& first = {},
                            const OptionalText& middle = {}, const OptionalText& last = {},
                            const OptionalText& street = {}, const OptionalText& city = {},
                            const OptionalText& country = {}) override;
    void update_user_password_by_reset_code(const std::string& reset_code,
                                            const std::string& hashed_password) override;
    void set_user_reset_code(const std::string& email, const std::string& reset_code) override;

    std::optional<Value> get_user_profile(const std::string& username) override;
    Value update_user_profile(const OptionalText& username, const ProfileFields& fields) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane
