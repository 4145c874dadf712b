/*
 * Answers user lookups from the host's store, so a record there hides one of the same name in the
 * in-memory storage.
 */
#include "session/simple_host/store_backed_storage.hpp"

namespace corvane::detail {

std::optional<Value> StoreBackedSessionStorage::get_user_by_username_or_email(const std::string& username_or_email) {
    if (auto record = store_().get_by_username_or_email(username_or_email)) return record;
    return InMemorySessionStorage::get_user_by_username_or_email(username_or_email);
}

}  // namespace corvane::detail
