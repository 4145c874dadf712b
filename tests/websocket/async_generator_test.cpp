/*
 * Checks AsyncGenerator bodies that wait on timers: items arrive in order, an exception in the
 * body reaches the consumer, and cancelling the consumer cancels the wait inside the body. A
 * consumer pulls items with next() on an io_context that the test runs itself, and results are
 * checked once it has run.
 */
#include <corvane/async_generator.hpp>

#include <corvane/errors.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

// Yields 0 to n-1 with a 1 ms wait before each, then throws instead of finishing, so a consumer's
// loop ends by exception.
AsyncGenerator<int> ticks(int n) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < n; ++i) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_yield i;
    }
    throw ValueError("done ticking");
}

TEST(AsyncGenerator, AwaitsTimersBetweenItemsAndRethrows) {
    boost::asio::io_context ctx;
    std::vector<int> seen;
    std::string failure;
    boost::asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            // The exception must come out of the fourth next(), after 0, 1 and 2 have been
            // delivered.
            auto g = ticks(3);
            try {
                while (auto x = co_await g.next()) seen.push_back(*x);
            } catch (const ValueError& e) {
                failure = e.what();
            }
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    ctx.run();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(failure, "done ticking");
}

TEST(AsyncGenerator, CancellingTheConsumerCancelsTheBodysWait) {
    boost::asio::io_context ctx;
    boost::asio::cancellation_signal signal;
    bool body_saw_abort = false;
    auto slow = [&]() -> AsyncGenerator<int> {
        // An hour is far beyond the test's running time, so only cancellation can end this wait.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await t.async_wait(boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            body_saw_abort = e.code() == boost::asio::error::operation_aborted;
            // Rethrown so that the abort also reaches the consumer's outcome.
            throw;
        }
        co_yield 1;
    };
    std::exception_ptr outcome;
    auto g = slow();
    boost::asio::co_spawn(ctx, g.next(),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                              outcome = e;
                          }));
    // Lets the body start and reach its timer wait; the signal is meant to interrupt that wait.
    ctx.run_for(std::chrono::milliseconds(20));
    signal.emit(boost::asio::cancellation_type::all);
    // Stops as soon as the outcome is set, and gives up after at most 1000 runs of 5 ms, about 5
    // seconds.
    for (int i = 0; i < 1000 && !outcome; ++i) ctx.run_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(body_saw_abort);
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace corvane
