#pragma once
// The class-wide pool of worker processes (`process_executor`): jobs queue here and each
// worker process takes one at a time. One thread per worker in the server process writes the
// job and waits for its outcome; a worker that dies fails its job and is replaced through
// the fork server.

#include <corvane/value.hpp>

#include <functional>

namespace corvane::detail {

/// Called with the outcome message of a job, on a pool thread.
using JobDone = std::function<void(Value outcome)>;

/// Queues a job; false when no worker processes are running.
bool submit_cpu_bound_job(Value job, JobDone done);

}  // namespace corvane::detail
