#pragma once
// The class-wide pool of worker threads that runs plain functions for every connection.

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace corvane::detail {

inline constexpr std::size_t worker_thread_count = 20;

/// The shared pool, started on first use (after any worker processes have been forked).
boost::asio::thread_pool& thread_pool();

/// A job for `run_on_pool`.
class PoolJob {
public:
    virtual ~PoolJob() = default;
    virtual void run() = 0;
};

/// Queues `job` for the shared pool's threads.
///
/// Posting each job to the pool would wake a sleeping thread for each (a futex call and a
/// context switch), even for a burst of jobs that one thread finishes in less time than the
/// wakes take. Jobs queue here instead: a thread is woken only when none is on its way already,
/// and a thread that takes a job while more are waiting wakes the next one before running it.
/// Quick jobs are so served by the threads already awake, while slow or blocking jobs still
/// spread over the whole pool, one wake after another. Jobs start in the order they came.
void run_on_pool(std::unique_ptr<PoolJob> job);

template <class F>
void run_on_pool(F&& work) {
    struct Job final : PoolJob {
        explicit Job(F&& f) : fn(std::forward<F>(f)) {}
        void run() override { fn(); }
        std::decay_t<F> fn;
    };
    run_on_pool(std::unique_ptr<PoolJob>(std::make_unique<Job>(std::forward<F>(work))));
}

}  // namespace corvane::detail
