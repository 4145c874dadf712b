#include "websocket/runtime/thread_pool.hpp"

#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace corvane::detail {
namespace {

// Functions on the pool may use OpenSSL (mail over TLS, for one). OpenSSL frees its state in an
// exit handler; initialised before the pool exists, that handler runs after the pool's
// destructor has joined the threads, so their per-thread state is released with them.
// A pool left at exit (leave_pool_at_exit) is neither joined nor destroyed.
struct PoolAtExit {
    boost::asio::thread_pool* pool = new boost::asio::thread_pool(worker_thread_count);
    std::atomic<bool> left{false};
    ~PoolAtExit() {
        if (!left) delete pool;
    }
};

PoolAtExit& pool_at_exit() {
    OPENSSL_init_ssl(0, nullptr);
    static PoolAtExit holder;
    return holder;
}

// Threads an owner that already runs a job leaves idle for owners that run none.
constexpr std::size_t threads_kept_for_others = 1;

// A queue of jobs linked through the jobs themselves: queuing allocates nothing.
class JobList {
public:
    bool empty() const { return head_ == nullptr; }
    std::uint64_t front_order() const { return head_->queue_order; }
    void push(std::unique_ptr<PoolJob> job) {
        PoolJob* raw = job.release();
        raw->queue_next = nullptr;
        (tail_ ? tail_->queue_next : head_) = raw;
        tail_ = raw;
    }
    std::unique_ptr<PoolJob> pop() {
        std::unique_ptr<PoolJob> job(head_);
        head_ = head_->queue_next;
        if (!head_) tail_ = nullptr;
        return job;
    }

private:
    PoolJob* head_ = nullptr;
    PoolJob* tail_ = nullptr;
};

// The jobs of `run_on_pool` and the threads taking them. A thread takes jobs for as long as
// there are any it may start (a "drainer"); `waking_` counts the drainers posted to the pool
// that have not taken their first job yet.
class JobQueue {
public:
    std::size_t wait_until_empty(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        empty_.wait_until(lock, deadline, [this] { return jobs_ == 0; });
        return jobs_;
    }

    void push(const void* owner, bool one_at_a_time, std::unique_ptr<PoolJob> job) {
        std::unique_lock lock(mutex_);
        Owner& o = owner_of(owner);
        job->queue_order = next_order_++;
        (one_at_a_time ? o.one_at_a_time : o.any_time).push(std::move(job));
        ++jobs_;
        if (!o.in_turn) {
            o.in_turn = true;
            turns_.push_back(&o);
        }
        wake_drainer_if_needed(lock);
    }

private:
    struct Owner {
        JobList any_time, one_at_a_time;
        std::size_t running = 0;
        bool one_running = false;  // a job of `one_at_a_time` runs
        bool in_turn = false;      // in `turns_`: has queued jobs
        bool has_queued() const { return !any_time.empty() || !one_at_a_time.empty(); }
        bool has_ready() const { return !any_time.empty() || (!one_at_a_time.empty() && !one_running); }
        bool next_is_one_at_a_time() const {
            const bool one_ready = !one_at_a_time.empty() && !one_running;
            return one_ready && (any_time.empty() || one_at_a_time.front_order() < any_time.front_order());
        }
    };
    struct Taken {
        Owner* owner = nullptr;
        bool one_at_a_time = false;
        std::unique_ptr<PoolJob> job;
    };

    // An owner's entry stays while it is idle, so that an owner's quick jobs one after another
    // do not make and drop it each time; idle entries are dropped once they are many.
    Owner& owner_of(const void* key) {
        if (owners_.size() >= prune_at_) {
            std::erase_if(owners_, [](const auto& kv) { return kv.second.running == 0 && !kv.second.has_queued(); });
            prune_at_ = std::max<std::size_t>(256, owners_.size() * 2);
        }
        return owners_[key];
    }

    bool may_start(const Owner& o) const {
        return o.has_ready() && (o.running == 0 || running_ + 1 + threads_kept_for_others <= worker_thread_count);
    }

    // The position in `turns_` of the first owner whose next job may start, or the end.
    std::deque<Owner*>::iterator next_turn() {
        return std::find_if(turns_.begin(), turns_.end(), [this](const Owner* o) { return may_start(*o); });
    }

    // Takes the next job that may start; the owner's turn goes to the back of the line.
    Taken take() {
        auto turn = next_turn();
        if (turn == turns_.end()) return {};
        Owner& o = **turn;
        turns_.erase(turn);
        Taken taken{&o, o.next_is_one_at_a_time(), nullptr};
        taken.job = (taken.one_at_a_time ? o.one_at_a_time : o.any_time).pop();
        ++o.running;
        ++running_;
        if (taken.one_at_a_time) o.one_running = true;
        if (o.has_queued()) turns_.push_back(&o);
        else o.in_turn = false;
        return taken;
    }

    void finish(const Taken& taken) {
        --taken.owner->running;
        --running_;
        if (taken.one_at_a_time) taken.owner->one_running = false;
        if (--jobs_ == 0) empty_.notify_all();
    }

    void wake_drainer_if_needed(std::unique_lock<std::mutex>& lock) {
        if (waking_ > 0 || drainers_ >= worker_thread_count || next_turn() == turns_.end()) return;
        ++drainers_;
        ++waking_;
        lock.unlock();
        boost::asio::post(thread_pool(), [this] { drain(); });
        lock.lock();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        --waking_;
        for (Taken taken; (taken = take()).job;) {
            wake_drainer_if_needed(lock);
            lock.unlock();
            try {
                taken.job->run();
            } catch (...) {  // the pool's thread fails as it would have without the queue
                lock.lock();
                finish(taken);
                --drainers_;
                wake_drainer_if_needed(lock);
                throw;
            }
            taken.job.reset();
            lock.lock();
            finish(taken);
        }
        --drainers_;
    }

    std::mutex mutex_;
    std::condition_variable empty_;                  // notified when no job is queued or runs
    std::unordered_map<const void*, Owner> owners_;  // node-based: an Owner never moves
    std::size_t prune_at_ = 256;
    std::deque<Owner*> turns_;  // owners with queued jobs, next turn first
    std::uint64_t next_order_ = 0;
    std::size_t jobs_ = 0;  // queued or running
    std::size_t running_ = 0;
    std::size_t drainers_ = 0;
    std::size_t waking_ = 0;
};

// Never destroyed: a pool thread left at exit may still reach it when its function returns.
JobQueue& job_queue() {
    static JobQueue& queue = *new JobQueue;
    return queue;
}

}  // namespace

boost::asio::thread_pool& thread_pool() {
    static boost::asio::thread_pool& pool = *pool_at_exit().pool;
    return pool;
}

std::size_t wait_for_pool_jobs(std::chrono::steady_clock::time_point deadline) {
    return job_queue().wait_until_empty(deadline);
}

void leave_pool_at_exit() { pool_at_exit().left = true; }

void run_on_pool(const void* owner, bool one_at_a_time, std::unique_ptr<PoolJob> job) {
    job_queue().push(owner, one_at_a_time, std::move(job));
}

}  // namespace corvane::detail
