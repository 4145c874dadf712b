#pragma once
// The type-erased source of a streamed result, and its adapters over corvane's generators.
// The protocol's stream sender knows only `StreamSource`.

#include <corvane/async_generator.hpp>
#include <corvane/convert.hpp>
#include <corvane/generator.hpp>
#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace corvane::detail {

/// One item of a stream: the item, and the total when it was produced as a pair.
struct StreamItem {
    Value item;
    std::optional<Value> total;
};

/// A stream's source: plain sources are stepped on the loop thread (`next`), asynchronous ones
/// awaited (`next_async`). `close` ends the source and runs its clean-up; it is also what
/// destruction does.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual bool is_async() const noexcept = 0;
    /// Plain sources: the next item, or empty at the end.
    virtual std::optional<StreamItem> next() = 0;
    /// Asynchronous sources: the next item, or empty at the end.
    virtual Task<std::optional<StreamItem>> next_async() = 0;
    virtual void close() noexcept = 0;
    /// "generator" or "async_generator", for the debug log.
    virtual const char* type_name() const noexcept = 0;
};

template <class T>
struct is_stream_pair : std::false_type {};
template <class A, class B>
struct is_stream_pair<std::pair<A, B>> : std::true_type {};
template <class A, class B>
struct is_stream_pair<std::tuple<A, B>> : std::true_type {};

template <class T>
StreamItem to_stream_item(T&& x) {
    using D = std::remove_cvref_t<T>;
    if constexpr (is_stream_pair<D>::value) {
        return {corvane::to_value(std::get<0>(x)), corvane::to_value(std::get<1>(x))};
    } else {
        return {corvane::to_value(x), std::nullopt};
    }
}

template <class T>
class GeneratorSource final : public StreamSource {
public:
    explicit GeneratorSource(Generator<T> g) : gen_(std::move(g)) {}
    bool is_async() const noexcept override { return false; }
    std::optional<StreamItem> next() override {
        auto x = gen_.next();
        if (!x) return std::nullopt;
        return to_stream_item(std::move(*x));
    }
    Task<std::optional<StreamItem>> next_async() override { co_return next(); }
    void close() noexcept override { gen_.close(); }
    const char* type_name() const noexcept override { return "generator"; }

private:
    Generator<T> gen_;
};

template <class T>
class AsyncGeneratorSource final : public StreamSource {
public:
    explicit AsyncGeneratorSource(AsyncGenerator<T> g) : gen_(std::move(g)) {}
    bool is_async() const noexcept override { return true; }
    std::optional<StreamItem> next() override { throw std::logic_error("an asynchronous source is awaited"); }
    Task<std::optional<StreamItem>> next_async() override {
        auto x = co_await gen_.next();
        if (!x) co_return std::nullopt;
        co_return to_stream_item(std::move(*x));
    }
    void close() noexcept override { gen_.close(); }
    const char* type_name() const noexcept override { return "async_generator"; }

private:
    AsyncGenerator<T> gen_;
};

template <class T>
std::shared_ptr<StreamSource> make_stream_source(Generator<T> g) {
    return std::make_shared<GeneratorSource<T>>(std::move(g));
}

template <class T>
std::shared_ptr<StreamSource> make_stream_source(AsyncGenerator<T> g) {
    return std::make_shared<AsyncGeneratorSource<T>>(std::move(g));
}

}  // namespace corvane::detail
