#include "websocket/runtime/thread_pool.hpp"

#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include <deque>
#include <mutex>

namespace corvane::detail {
namespace {

// Functions on the pool may use OpenSSL (mail over TLS, for one). OpenSSL frees its state in an
// exit handler; initialised before the pool exists, that handler runs after the pool's
// destructor has joined the threads, so their per-thread state is released with them.
boost::asio::thread_pool& make_pool() {
    OPENSSL_init_ssl(0, nullptr);
    static boost::asio::thread_pool pool(worker_thread_count);
    return pool;
}

// The jobs of `run_on_pool` and the threads taking them. A thread takes jobs for as long as
// there are any (a "drainer"); `waking_` counts the drainers posted to the pool that have not
// taken their first job yet.
class JobQueue {
public:
    void push(std::unique_ptr<PoolJob> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        wake_drainer_if_needed(lock);
    }

private:
    void wake_drainer_if_needed(std::unique_lock<std::mutex>& lock) {
        if (jobs_.empty() || waking_ > 0 || drainers_ >= worker_thread_count) return;
        ++drainers_;
        ++waking_;
        lock.unlock();
        boost::asio::post(thread_pool(), [this] { drain(); });
        lock.lock();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        --waking_;
        while (!jobs_.empty()) {
            std::unique_ptr<PoolJob> job = std::move(jobs_.front());
            jobs_.pop_front();
            wake_drainer_if_needed(lock);
            lock.unlock();
            try {
                job->run();
            } catch (...) {  // the pool's thread fails as it would have without the queue
                lock.lock();
                --drainers_;
                wake_drainer_if_needed(lock);
                throw;
            }
            job.reset();
            lock.lock();
        }
        --drainers_;
    }

    std::mutex mutex_;
    std::deque<std::unique_ptr<PoolJob>> jobs_;
    std::size_t drainers_ = 0;
    std::size_t waking_ = 0;
};

JobQueue& job_queue() {
    static JobQueue queue;
    return queue;
}

}  // namespace

boost::asio::thread_pool& thread_pool() {
    static boost::asio::thread_pool& pool = make_pool();
    return pool;
}

void run_on_pool(std::unique_ptr<PoolJob> job) { job_queue().push(std::move(job)); }

}  // namespace corvane::detail
