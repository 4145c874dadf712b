#pragma once
// The single outcome of a call that runs in a pool. The worker that finishes the call and the
// watcher of its deadline race to decide it; exactly one wins, so a call never gets both a
// reply and a time-out envelope, and one call's deadline can never swallow another call's
// reply (even when both carry the same name and call id).

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace corvane::detail {

class CallOutcome {
public:
    /// The worker's claim: true when the call had not timed out, so its result is to be sent.
    bool try_answer() { return try_move(answered); }
    /// The watcher's claim at the deadline: true when no answer had been decided yet.
    bool try_time_out() { return try_move(timed_out); }
    /// Whether the deadline's claim came first (its time-out has been sent).
    bool has_timed_out() const { return state_.load(std::memory_order_acquire) == timed_out; }

private:
    enum State { pending, answered, timed_out };
    bool try_move(State to) {
        int expected = pending;
        return state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }
    std::atomic<int> state_{pending};
};

/// The calls of one connection that passed their deadline while their work still runs
/// (`_timed_out_calls`). Touched by the loop thread and worker threads; each operation locks.
class TimedOutCalls {
public:
    void add(const std::shared_ptr<CallOutcome>& call) {
        std::lock_guard lock(mutex_);
        calls_.insert(call);
    }
    /// Removes `call`; true when it was there.
    bool remove(const std::shared_ptr<CallOutcome>& call) {
        std::lock_guard lock(mutex_);
        return calls_.erase(call) > 0;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    mutable std::mutex mutex_;
    std::set<std::shared_ptr<CallOutcome>> calls_;
};

}  // namespace corvane::detail
