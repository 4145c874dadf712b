#pragma once
// A one-shot event on the loop thread that coroutines can wait for, with or without a
// deadline. Used to watch a call's completion without owning the work behind it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace corvane::detail {

class LoopEvent {
public:
    template <class Executor>
    explicit LoopEvent(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

    bool is_set() const noexcept { return set_; }

    /// Wakes every waiter. Loop thread only.
    void set() {
        set_ = true;
        timer_.cancel();
    }

    /// Waits until the event is set or `seconds` have passed (forever without a limit).
    /// Returns whether the event is set. A limit of zero or less returns at once.
    boost::asio::awaitable<bool> wait(std::optional<double> seconds) {
        using namespace boost::asio::experimental::awaitable_operators;
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        if (set_) co_return true;
        if (!seconds) {
            while (!set_) {
                co_await timer_.async_wait(as_tuple(use_awaitable));
                if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                    boost::asio::cancellation_type::none)
                    throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
            co_return true;
        }
        if (*seconds <= 0) co_return false;
        boost::asio::steady_timer deadline(timer_.get_executor(),
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(*seconds)));
        co_await (timer_.async_wait(as_tuple(use_awaitable)) || deadline.async_wait(as_tuple(use_awaitable)));
        // A cancelled waiter must not read as a deadline that passed.
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return set_;
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace corvane::detail
