#pragma once
/// \file
/// `corvane::Generator<T>`: a synchronous C++20 generator. A registered function that returns
/// one streams its items to the browser, one row per item:
///
///     corvane::Generator<int> count(int n) {
///         for (int i = 0; i < n; ++i) co_yield i;
///     }
///
/// Each item is produced on the event-loop thread when the stream asks for it, so a step that
/// blocks holds up the loop. Yield a `std::pair` or two-element `std::tuple` (item, total) to
/// send a total with the row. Closing the generator (or destroying it) destroys its frame, so
/// the destructors of its locals run: put clean-up there.

#include <coroutine>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

template <class T>
class Generator {
    static_assert(!std::is_reference_v<T>, "Generator<T> yields values; T must not be a reference");

public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;
    class iterator;

    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Generator& operator=(Generator&& other) noexcept;
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() { close(); }

    /// Runs the body to its next item; empty when it has ended. Rethrows what the body threw.
    std::optional<T> next();
    /// Destroys the body's frame; `next()` then answers empty. Safe to call more than once.
    void close() noexcept;

    /// Range-for over the remaining items.
    iterator begin();
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    explicit Generator(handle_type h) noexcept : handle_(h) {}
    handle_type handle_;
};

}  // namespace corvane

#include <corvane/impl/generator.hpp>
