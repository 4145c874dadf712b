#pragma once
// How the result of a marked function becomes a `CallResult`: through
// `detail::result_converter` (corvane/result.hpp), where streamed results plug in, so every
// mark picks them up.

#include <corvane/convert.hpp>
#include <corvane/result.hpp>
#include <corvane/rpc_function.hpp>
#include <corvane/task.hpp>

#include <type_traits>
#include <utility>

namespace corvane::detail {

/// Whether `R` is `Task<T>`, and so the function runs on the event loop.
template <class R>
struct task_result {
    static constexpr bool is_task = false;
};

template <class T>
struct task_result<Task<T>> {
    static constexpr bool is_task = true;
    using type = T;
};

/// Converts a result of any type, `void` included (none).
template <class R, class F>
CallResult convert_result(F&& produce) {
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(produce)();
        return CallResult(Value());
    } else {
        return result_converter<std::remove_cvref_t<R>>::convert(std::forward<F>(produce)());
    }
}

}  // namespace corvane::detail
