#pragma once
// The two kinds of child process: the fork server, forked once while the server process is
// still single-threaded, which forks every worker process on request; and the worker process,
// which runs cpu_bound jobs one after another.

#include <corvane/value.hpp>

namespace corvane::detail {

/// Serves spawn requests on `control_fd` until it closes; never returns.
[[noreturn]] void fork_server_main(int control_fd);

/// Runs jobs read from `fd` until it closes; never returns.
[[noreturn]] void worker_process_main(int fd);

/// `_run_cpu_bound_job`: one job [module_name, qualname, needs_self, prefix_args, kwargs]
/// run in this process. Returns the outcome message: {"ok": true, "result": value} or
/// {"ok": false, "type": kind name, "message": text}.
Value _run_cpu_bound_job(const Value& job);

}  // namespace corvane::detail
