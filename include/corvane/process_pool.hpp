#pragma once
/// \file
/// The worker processes that run `cpu_bound` functions.
///
/// `run` and `run_ssl` start them before anything else. A program that drives connections
/// without `run` starts them itself, first thing in `main`, while the process still has a
/// single thread: worker processes are forked, and forking a process that has other threads
/// is unsafe. Without worker processes, `cpu_bound` functions run on the shared thread pool.

#include <cstddef>
#include <vector>

namespace corvane {

/// Starts `count` worker processes (0: one per core). Throws RuntimeError when the process
/// already has more than one thread. A second call does nothing.
void start_worker_processes(std::size_t count = 0);

/// True once worker processes have been started.
bool worker_processes_running();

/// The process ids of the live worker processes.
std::vector<int> worker_process_ids();

}  // namespace corvane
