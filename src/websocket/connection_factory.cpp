#include "websocket/connection_factory.hpp"

#include <corvane/errors.hpp>

#include <boost/core/demangle.hpp>

#include <map>
#include <mutex>

namespace corvane::detail {
namespace {

struct Factories {
    std::mutex mutex;
    std::map<std::type_index, ConnectionFactory> by_type;
};

// Built on first use, so a class can register during static initialization.
Factories& factories() {
    static Factories f;
    return f;
}

}  // namespace

void register_connection_factory(std::type_index type, ConnectionFactory factory) {
    auto& f = factories();
    std::lock_guard lock(f.mutex);
    // Registering a type again replaces its factory.
    f.by_type[type] = std::move(factory);
}

bool has_connection_factory(std::type_index type) {
    auto& f = factories();
    std::lock_guard lock(f.mutex);
    return f.by_type.count(type) > 0;
}

ConnectionFactory connection_factory_for(std::type_index type) {
    auto& f = factories();
    std::lock_guard lock(f.mutex);
    auto it = f.by_type.find(type);
    if (it == f.by_type.end())
        throw TypeError("class " + boost::core::demangle(type.name()) + " is not marked with CORVANE_CLASS");
    // Returns a copy, so the caller runs the factory without holding the lock.
    return it->second;
}

}  // namespace corvane::detail
