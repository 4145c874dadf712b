#pragma once
// Template bodies of corvane/async_generator.hpp.
//
// The body is a coroutine of our own. When it awaits an asio awaitable, it does not run the
// awaitable itself: it parks it in its promise and suspends; `next()`, an asio awaitable
// running in the consumer's task, then awaits the parked operation and resumes the body with
// its outcome. So every wait of the body happens on the consumer's executor and under the
// consumer's cancellation state, and no handler ever outlives the frames it points into.

namespace corvane {
namespace detail {

template <class U>
struct parked_await {
    boost::asio::awaitable<U> op;
    std::optional<std::conditional_t<std::is_void_v<U>, bool, U>> result;
    std::exception_ptr error;

    static boost::asio::awaitable<void> run(parked_await* self) {
        try {
            if constexpr (std::is_void_v<U>) {
                co_await std::move(self->op);
                self->result.emplace(true);
            } else {
                U value = co_await std::move(self->op);
                self->result.emplace(std::move(value));
            }
        } catch (...) {
            self->error = std::current_exception();
        }
    }
};

}  // namespace detail

template <class T>
struct AsyncGenerator<T>::promise_type {
    std::optional<T> current;
    std::exception_ptr error;
    /// The operation the body waits on, for `next()` to await.
    std::optional<boost::asio::awaitable<void>> parked;

    AsyncGenerator get_return_object() noexcept { return AsyncGenerator(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    std::suspend_always yield_value(T value) {
        current.emplace(std::move(value));
        return {};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <class U>
    struct awaiter {
        promise_type* promise;
        detail::parked_await<U> state;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) { promise->parked.emplace(detail::parked_await<U>::run(&state)); }
        U await_resume() {
            if (state.error) std::rethrow_exception(state.error);
            if constexpr (!std::is_void_v<U>) return std::move(*state.result);
        }
    };

    template <class U>
    awaiter<U> await_transform(boost::asio::awaitable<U> op) {
        return awaiter<U>{this, {std::move(op), {}, {}}};
    }

    static boost::asio::awaitable<boost::asio::any_io_executor> current_executor() {
        auto executor = co_await boost::asio::this_coro::executor;
        co_return executor;
    }
    awaiter<boost::asio::any_io_executor> await_transform(boost::asio::this_coro::executor_t) {
        return awaiter<boost::asio::any_io_executor>{this, {current_executor(), {}, {}}};
    }
};

template <class T>
AsyncGenerator<T>& AsyncGenerator<T>::operator=(AsyncGenerator&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

template <class T>
Task<std::optional<T>> AsyncGenerator<T>::next() {
    if (!handle_ || handle_.done()) co_return std::nullopt;
    auto& promise = handle_.promise();
    promise.current.reset();
    for (;;) {
        handle_.resume();
        if (!promise.parked) break;
        auto op = std::move(*promise.parked);
        promise.parked.reset();
        co_await std::move(op);
    }
    if (promise.error) std::rethrow_exception(std::exchange(promise.error, nullptr));
    if (handle_.done()) co_return std::nullopt;
    co_return std::move(promise.current);
}

template <class T>
void AsyncGenerator<T>::close() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
}

}  // namespace corvane
