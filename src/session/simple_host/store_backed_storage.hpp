#pragma once

#include <corvane/session/storage/in_memory_session_storage.hpp>
#include <corvane/session/user_store.hpp>

#include <functional>

namespace corvane::detail {

/// The session storage of a `SimpleSessionHost` connection: an in-memory storage whose user
/// lookup by user name or e-mail, which the inherited login uses, answers from the host's
/// user store first and from its own users after that. So the users that the host's own
/// calls and the application add to the store can log in.
class StoreBackedSessionStorage : public InMemorySessionStorage {
public:
    /// `store` gives the host's user store; it is asked on every lookup.
    explicit StoreBackedSessionStorage(std::function<UserStore&()> store) : store_(std::move(store)) {}

    std::optional<Value> get_user_by_username_or_email(const std::string& username_or_email) override;

private:
    std::function<UserStore&()> store_;
};

}  // namespace corvane::detail
