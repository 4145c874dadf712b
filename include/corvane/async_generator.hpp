#pragma once
/// \file
/// `corvane::AsyncGenerator<T>`: an asynchronous C++20 generator whose items are awaited on the
/// event loop. Its body may `co_await` any `corvane::Task` / `boost::asio::awaitable` (timers,
/// sockets, other tasks) and `boost::asio::this_coro::executor`:
///
///     corvane::AsyncGenerator<int> ticks(int n) {
///         boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
///         for (int i = 0; i < n; ++i) {
///             t.expires_after(std::chrono::milliseconds(100));
///             co_await t.async_wait(boost::asio::use_awaitable);
///             co_yield i;
///         }
///     }
///
/// The awaits of the body run inside the task that asks for the next item, so cancelling
/// that task (the connection closing) cancels the operation the body waits on: the body sees
/// the operation fail with `operation_aborted`. Yield a `std::pair` or two-element
/// `std::tuple` (item, total) to send a total with the row. Closing (or destroying) the
/// generator destroys its frame between items, so the destructors of its locals run.

#include <corvane/task.hpp>

#include <boost/asio/this_coro.hpp>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

template <class T>
class AsyncGenerator {
    static_assert(!std::is_reference_v<T>, "AsyncGenerator<T> yields values; T must not be a reference");

public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    AsyncGenerator(AsyncGenerator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    AsyncGenerator& operator=(AsyncGenerator&& other) noexcept;
    AsyncGenerator(const AsyncGenerator&) = delete;
    AsyncGenerator& operator=(const AsyncGenerator&) = delete;
    ~AsyncGenerator() { close(); }

    /// Runs the body to its next item, awaiting what it awaits; empty when it has ended.
    /// Rethrows what the body threw. Await one `next()` at a time.
    Task<std::optional<T>> next();
    /// Destroys the body's frame; `next()` then answers empty. Call between items only.
    void close() noexcept;

private:
    explicit AsyncGenerator(handle_type h) noexcept : handle_(h) {}
    handle_type handle_;
};

}  // namespace corvane

#include <corvane/impl/async_generator.hpp>
