/*
 * Keeps one UserStore per application class in a process-wide map, creating it under a mutex at
 * the first request and sharing it with later callers.
 */
#include "session/simple_host/server_user_store.hpp"

#include <mutex>
#include <unordered_map>

namespace corvane::detail {

std::shared_ptr<UserStore> server_user_store(std::type_index application_class) {
    static std::mutex mutex;
    static std::unordered_map<std::type_index, std::shared_ptr<UserStore>> stores;
    std::lock_guard lock(mutex);
    auto& store = stores[application_class];
    if (!store) store = std::make_shared<UserStore>();
    return store;
}

}  // namespace corvane::detail
