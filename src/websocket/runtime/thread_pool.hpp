#pragma once
// The class-wide pool of worker threads that runs plain functions for every connection.

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvane::detail {

inline constexpr std::size_t worker_thread_count = 20;

/// The shared pool, started on first use (after any worker processes have been forked).
boost::asio::thread_pool& thread_pool();

/// Waits until no job of `run_on_pool` runs or waits, or until `deadline`; answers how many
/// are left then.
std::size_t wait_for_pool_jobs(std::chrono::steady_clock::time_point deadline);

/// The pool's threads are not joined at exit: one is stuck in a function that would keep the
/// process from ending.
void leave_pool_at_exit();

/// A job for `run_on_pool`.
class PoolJob {
public:
    virtual ~PoolJob() = default;
    virtual void run() = 0;

    // Kept by the queue while the job waits: its place in its owner's line and in arrival order.
    PoolJob* queue_next = nullptr;
    std::uint64_t queue_order = 0;
};

/// Queues `job` for the shared pool's threads, as a job of `owner` (the connection whose
/// call it runs).
///
/// Posting each job to the pool would wake a sleeping thread for each (a futex call and a
/// context switch), even for a burst of jobs that one thread finishes in less time than the
/// wakes take. Jobs queue here instead: a thread is woken only when none is on its way already,
/// and a thread that takes a job while more are waiting wakes the next one before running it.
/// Quick jobs are so served by the threads already awake, while slow or blocking jobs still
/// spread over the whole pool, one wake after another.
///
/// The queue is fair between owners: threads take the owners' jobs in turn (round-robin), each
/// owner's jobs in the order they came, and an owner that already runs a job does not take
/// the last idle thread, which is kept for an owner running none; so one connection's burst
/// of blocking calls cannot keep every other connection waiting for a thread. The jobs of one
/// owner queued `one_at_a_time` run one after another: the next one waits in the queue, not on
/// a thread, until the one before has finished.
void run_on_pool(const void* owner, bool one_at_a_time, std::unique_ptr<PoolJob> job);

template <class F>
void run_on_pool(const void* owner, bool one_at_a_time, F&& work) {
    struct Job final : PoolJob {
        explicit Job(F&& f) : fn(std::forward<F>(f)) {}
        void run() override { fn(); }
        std::decay_t<F> fn;
    };
    run_on_pool(owner, one_at_a_time, std::unique_ptr<PoolJob>(std::make_unique<Job>(std::forward<F>(work))));
}

}  // namespace corvane::detail
