#pragma once
/// \file
/// How a registered function's return value becomes a `CallResult`: the one conversion the
/// registration layer applies to every result.
///
/// `corvane::to_result(x)`:
///  - a `Generator<T>` or `AsyncGenerator<T>` becomes a streamed result: the browser gets the
///    stream marker as the return value, then one row per item;
///  - a `std::map<std::string, V>`, `OrderedMap<V>` or `std::vector<V>` whose `V` is a generator, or a
///    `std::variant` with a generator among its alternatives, streams the first generator it
///    holds (in the container's order) and sends the rest of the container with the marker in
///    its place. A second generator in the same container is refused with `TypeError`, since
///    it could never be sent;
///  - a `CallResult` passes through unchanged;
///  - anything else converts with `corvane::to_value`.
///
/// Registration layers call `detail::result_converter<R>::convert(R&&)`; specialise it only to
/// teach corvane another result shape that can hold a stream.

#include <corvane/async_generator.hpp>
#include <corvane/convert.hpp>
#include <corvane/generator.hpp>
#include <corvane/rpc_function.hpp>

#include <type_traits>
#include <utility>

namespace corvane {

namespace detail {
template <class R, class Enable = void>
struct result_converter;
}

/// The `CallResult` of a function's return value (see the file comment).
template <class R>
CallResult to_result(R&& result) {
    return detail::result_converter<std::remove_cvref_t<R>>::convert(std::forward<R>(result));
}

}  // namespace corvane

#include <corvane/impl/result.hpp>
