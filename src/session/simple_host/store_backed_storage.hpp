#pragma once

#include <corvane/session/storage/in_memory_session_storage.hpp>
#include <corvane/session/user_store.hpp>

#include <functional>

namespace corvane::detail {

/// The session storage of a `SimpleSessionHost` connection: an in-memory storage for
/// sessions whose user operations, which the inherited "SessionHost.<name>" calls use (login,
/// registration, password reset, profiles), all act on the host's user store. So a user is
/// the same user whichever name a browser calls, on every connection.
class StoreBackedSessionStorage : public InMemorySessionStorage {
public:
    /// `store` gives the host's user store; it is asked on every operation.
    explicit StoreBackedSessionStorage(std::function<UserStore&()> store) : store_(std::move(store)) {}

    std::optional<Value> get_user_by_username_or_email(const std::string& username_or_email) override;
    std::optional<Value> get_user_by_reset_code(const std::string& reset_code) override;
    /// Adds the user to the store (the address is not kept, as by the host's own
    /// registration); the user's id is the user name.
    std::string create_user(const std::string& username, const std::string& hashed_password,
                            const std::string& email, const OptionalText& first = {},
                            const OptionalText& middle = {}, const OptionalText& last = {},
                            const OptionalText& street = {}, const OptionalText& city = {},
                            const OptionalText& country = {}) override;
    void update_user_password_by_reset_code(const std::string& reset_code,
                                            const std::string& hashed_password) override;
    void set_user_reset_code(const std::string& email, const std::string& reset_code) override;
    /// The store's record of the user in the UserProfile layout.
    std::optional<Value> get_user_profile(const std::string& username) override;
    Value update_user_profile(const OptionalText& username, const ProfileFields& fields) override;

private:
    std::function<UserStore&()> store_;
};

/// The fields a profile update writes into a store record, in their order: first, middle,
/// last, fullname (joined from the three), email, street, city, country, zip, line2, sm_img,
/// lg_img. A missing value is written as none.
NamedFields store_profile_fields(const ProfileFields& fields);

}  // namespace corvane::detail
