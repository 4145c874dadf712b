#pragma once
// A handle on the event loop that worker threads may hold: posting through it after the loop
// has shut down is refused instead of touching a freed io_context.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvane::detail {

class LoopHandle {
public:
    using Executor = boost::asio::io_context::executor_type;

    /// The handle of the loop that `executor` belongs to (one per io_context).
    static std::shared_ptr<LoopHandle> of(const Executor& executor);

    explicit LoopHandle(Executor executor) : executor_(executor) {}

    const Executor& executor() const noexcept { return executor_; }
    bool running_in_this_thread() const noexcept { return executor_.running_in_this_thread(); }

    /// Queues `fn` on the loop from any thread. False when the loop is gone.
    bool post(std::function<void()> fn);
    /// True while the loop accepts work.
    bool alive() const;
    /// Called when the loop shuts down.
    void close();

    /// Calls `release` when the loop shuts down, under this handle's lock: for an object that
    /// holds work of the loop (parked coroutines) and may outlive it. One per `key`.
    void bind(const void* key, std::function<void()> release);
    /// Undoes `bind`: calls `release` now, unless the loop has shut down (it was called then).
    void unbind(const void* key);

private:
    Executor executor_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<const void*, std::function<void()>> bound_;
};

}  // namespace corvane::detail
