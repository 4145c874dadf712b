#pragma once
// Starting coroutines on the loop. Every task gets a completion handler: an exception that
// escaped a detached coroutine would otherwise vanish without a trace.

#include <corvane/log.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane::detail {

/// A task a connection tracks so that closing the connection can cancel it.
struct TrackedTask : std::enable_shared_from_this<TrackedTask> {
    boost::asio::cancellation_signal signal;
    bool done = false;
    bool cancel_requested = false;
    /// The loop of a task started by `spawn_tracked`.
    std::optional<boost::asio::io_context::executor_type> loop;
    /// Where the task stands in its TaskSet's list.
    std::size_t slot = 0;

    /// Requests cancellation; no effect on a finished task. Asio hands the signal on to a
    /// spawned task through its loop, and from outside the loop that hand-over keeps a bare
    /// pointer that a task ending first leaves dangling: there the request itself goes to the
    /// loop, holding the task, and is emitted only if the task still runs.
    void cancel() {
        if (done) return;
        cancel_requested = true;
        if (loop && !loop->running_in_this_thread()) {
            boost::asio::post(*loop, [self = shared_from_this()] {
                if (!self->done) self->signal.emit(boost::asio::cancellation_type::all);
            });
            return;
        }
        signal.emit(boost::asio::cancellation_type::all);
    }
};

/// A connection's set of tracked tasks (`_active_tasks`, `_streaming_tasks`); loop thread only.
/// A list in no order: a task knows its place, so adding and removing take no search and,
/// once the list has grown, no allocation. A task is in one set at most.
class TaskSet {
public:
    void add(const std::shared_ptr<TrackedTask>& t) {
        t->slot = tasks_.size();
        tasks_.push_back(t);
    }
    void remove(const std::shared_ptr<TrackedTask>& t) {
        const std::size_t slot = t->slot;
        if (slot >= tasks_.size() || tasks_[slot] != t) return;  // not in this set
        if (slot + 1 != tasks_.size()) {
            tasks_[slot] = std::move(tasks_.back());
            tasks_[slot]->slot = slot;
        }
        tasks_.pop_back();
    }
    std::size_t size() const { return tasks_.size(); }
    /// A copy to iterate over while tasks remove themselves.
    std::vector<std::shared_ptr<TrackedTask>> snapshot() const { return tasks_; }

private:
    std::vector<std::shared_ptr<TrackedTask>> tasks_;
};

/// A new task for `set`, added to it; started with `spawn_as`.
template <class Executor>
std::shared_ptr<TrackedTask> track_in(const Executor& ex, TaskSet& set) {
    auto tracked = std::make_shared<TrackedTask>();
    if constexpr (std::is_same_v<Executor, boost::asio::io_context::executor_type>) tracked->loop = ex;
    set.add(tracked);
    return tracked;
}

/// Starts `task` on `ex` as `tracked`, which then takes its cancellation; when the task ends in
/// any way it is marked done and `on_done(exception_ptr[, result])` is called, which takes it
/// out of its set.
template <class Executor, class Awaitable, class OnDone>
void spawn_as(const Executor& ex, std::shared_ptr<TrackedTask> tracked, Awaitable task, OnDone on_done) {
    auto& slot_owner = *tracked;
    boost::asio::co_spawn(ex, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              slot_owner.signal.slot(),
                              [tracked = std::move(tracked), on_done = std::move(on_done)](std::exception_ptr e,
                                                                                           auto&&... result) mutable {
                                  tracked->done = true;
                                  on_done(e, std::forward<decltype(result)>(result)...);
                              }));
}

/// Starts `task` on `ex`, tracked in `set` until it ends in any way; then calls
/// `on_done(exception_ptr[, result])`. `on_done` must keep the owner of `set` alive.
template <class Executor, class Awaitable, class OnDone>
std::shared_ptr<TrackedTask> spawn_tracked(const Executor& ex, TaskSet& set, Awaitable task, OnDone on_done) {
    auto tracked = track_in(ex, set);
    spawn_as(ex, tracked, std::move(task),
             [tracked, &set, on_done = std::move(on_done)](std::exception_ptr e, auto&&... result) mutable {
                 set.remove(tracked);
                 on_done(e, std::forward<decltype(result)>(result)...);
             });
    return tracked;
}

/// Starts `task` on `ex` untracked; an exception that escapes it is logged with `what`.
template <class Executor, class Awaitable>
void spawn_logged(const Executor& ex, log::Logger logger, std::string what, Awaitable task) {
    boost::asio::co_spawn(ex, std::move(task), [logger = std::move(logger), what = std::move(what)](std::exception_ptr e, auto&&...) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& ex) {
            // A task cancelled with its connection ends normally.
            if (ex.code() != boost::asio::error::operation_aborted) logger->error("{} failed: {}", what, ex.what());
        } catch (const std::exception& ex) {
            logger->error("{} failed: {}", what, ex.what());
        } catch (...) {
            logger->error("{} failed", what);
        }
    });
}

}  // namespace corvane::detail
