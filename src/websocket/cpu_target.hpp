#pragma once
// Finding a cpu_bound function again by module and qualified name, as a worker process must.

#include "websocket/registry.hpp"

#include <functional>

namespace corvane::detail {

/// Looks a function up by module and qualified name in the process-wide registry of recorded
/// functions. Throws LookupError when there is no such function.
using CpuTargetResolver = std::function<RpcFunctionPtr(const std::string& module_name, const std::string& qualname)>;

/// Installs the resolver (done by the registry of marked functions).
void set_cpu_target_resolver(CpuTargetResolver resolver);

/// `_resolve_cpu_bound_target`: the recorded function for module and qualified name.
RpcFunctionPtr _resolve_cpu_bound_target(const std::string& module_name, const std::string& qualname);

/// The worker-process target of `func`; throws when a worker process could not find the
/// very same function again.
CpuTarget cpu_target_for(const RpcFunction& func);

}  // namespace corvane::detail
