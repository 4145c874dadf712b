#pragma once
// How the result of a marked function becomes a `CallResult`. This is the one place where
// result kinds plug in: a streamed result type specialises `detail::result_converter` for
// itself (and for the maps or lists that may hold it), and every mark picks it up.

#include <corvane/convert.hpp>
#include <corvane/rpc_function.hpp>
#include <corvane/task.hpp>

#include <type_traits>
#include <utility>

namespace corvane::detail {

/// Converts a function's result (`R` without cv or reference) into a `CallResult`. The
/// primary template sends the value through `to_value`.
template <class R, class Enable = void>
struct result_converter {
    static CallResult convert(R result) { return CallResult(corvane::to_value(result)); }
};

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
