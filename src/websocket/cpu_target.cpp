/*
 * Checks that a function can be found again by module and qualified name before it is given a
 * worker-process target. The lookup itself is delegated to one installed resolver, shared
 * process-wide behind a mutex.
 */
#include "websocket/cpu_target.hpp"

#include <corvane/errors.hpp>

#include <mutex>

namespace corvane::detail {
namespace {

std::mutex resolver_mutex;
CpuTargetResolver& resolver() {
    static CpuTargetResolver instance;
    return instance;
}

}  // namespace

void set_cpu_target_resolver(CpuTargetResolver r) {
    std::lock_guard lock(resolver_mutex);
    resolver() = std::move(r);
}

RpcFunctionPtr _resolve_cpu_bound_target(const std::string& module_name, const std::string& qualname) {
    CpuTargetResolver r;
    {
        std::lock_guard lock(resolver_mutex);
        // Copied under the lock but called after its release, so a slow lookup blocks nobody and a
        // resolver may install another without deadlock.
        r = resolver();
    }
    if (!r) throw LookupError("no registry of recorded functions to find " + qualname + " in");
    return r(module_name, qualname);
}

CpuTarget cpu_target_for(const RpcFunction& func) {
    if (func.qualname.empty()) throw LookupError("the function has no qualified name");
    // A member function needs its connection object, which does not exist in another process.
    if (func.is_bound_method) throw TypeError(func.qualname + " is a member function bound to its connection");
    auto resolved = _resolve_cpu_bound_target(func.module_name, func.qualname);
    // Compares identity, not names: a null result or another function recorded under the same name
    // is refused.
    if (resolved.get() != &func) throw ValueError("resolved object is not the registered function");
    return CpuTarget{func.module_name, func.qualname, false};
}

}  // namespace corvane::detail
