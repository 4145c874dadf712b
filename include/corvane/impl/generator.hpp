/*
 * Runs a coroutine step by step on the caller's thread. next() resumes the body, which leaves an
 * item or an exception in its promise and suspends; next() then hands that on, and the iterator
 * loops over next(). The Generator owns the frame through handle_ until close() destroys it.
 */
#pragma once
// Template bodies of corvane/generator.hpp.

namespace corvane {

template <class T>
struct Generator<T>::promise_type {
    std::optional<T> current;
    std::exception_ptr error;

    Generator get_return_object() noexcept { return Generator(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    // Staying suspended at the end keeps the frame alive, so next() can still ask done() and
    // close() does the destroying.
    std::suspend_always final_suspend() const noexcept { return {}; }
    std::suspend_always yield_value(T value) {
        current.emplace(std::move(value));
        return {};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    // A synchronous generator cannot wait: only co_yield is allowed in its body.
    template <class U>
    std::suspend_never await_transform(U&&) = delete;
};

template <class T>
class Generator<T>::iterator {
public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    // Runs the body to its first item at once. The iterator keeps a pointer, so the generator must
    // not move while iterating.
    explicit iterator(Generator* g) : gen_(g) { advance(); }
    T& operator*() const { return *const_cast<std::optional<T>&>(item_); }
    iterator& operator++() {
        advance();
        return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return !it.item_; }

private:
    void advance() { item_ = gen_->next(); }
    Generator* gen_ = nullptr;
    std::optional<T> item_;
};

template <class T>
Generator<T>& Generator<T>::operator=(Generator&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

template <class T>
std::optional<T> Generator<T>::next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    auto& promise = handle_.promise();
    promise.current.reset();
    handle_.resume();
    // Checked before done(), since a body that threw is done too and its error would be lost.
    // Clearing it lets the following call answer empty.
    if (promise.error) std::rethrow_exception(std::exchange(promise.error, nullptr));
    if (handle_.done()) return std::nullopt;
    return std::move(promise.current);
}

template <class T>
void Generator<T>::close() noexcept {
    // handle_ is cleared before the frame is destroyed, so a second close() finds nothing to do.
    if (handle_) std::exchange(handle_, {}).destroy();
}

template <class T>
typename Generator<T>::iterator Generator<T>::begin() {
    return iterator(this);
}

}  // namespace corvane
