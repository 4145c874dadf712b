#pragma once
/// \file
/// The one shape every registered function takes: a type-erased callable with the facts that
/// registration and the listing calls read. The marks of corvane/marks.hpp build these from
/// ordinary member and free functions; applications rarely build one by hand.

#include <corvane/task.hpp>
#include <corvane/timeout.hpp>
#include <corvane/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

namespace detail {
class StreamSource;
}

/// What a registered function produced, converted to a Value. When the result held a stream
/// (a generator, or a map or list with one at its top level), `stream` is set and `value`
/// holds the rest of the result.
struct CallResult {
    Value value;
    std::shared_ptr<detail::StreamSource> stream;
    /// Where the stream stood: the whole result (empty), a map key, or a list index.
    std::optional<Value> stream_slot;

    CallResult() = default;
    CallResult(Value v) : value(std::move(v)) {}  // NOLINT: a plain value is the common result
};

/// A registered function: the callable and what registration reads of it.
struct RpcFunction {
    enum class Kind { plain, coroutine };

    Kind kind = Kind::plain;
    /// Parameter names in declaration order; member functions list "self" first.
    std::vector<std::string> parameter_names;
    /// Documentation text; none when absent.
    std::optional<std::string> doc;
    /// The deadline mark; used when registration is given no explicit timeout.
    std::optional<Timeout> timeout_mark;
    /// True for a member function bound to its connection object.
    bool is_bound_method = false;
    /// True for a function whose calls one connection runs one at a time (a session host's
    /// calls): a call waits for the connection's previous one in the thread pool's queue,
    /// holding no thread meanwhile.
    bool one_at_a_time = false;
    /// Where a worker process finds the function again: module and qualified name.
    std::string module_name;
    std::string qualname;

    /// Plain functions: called with the session id (used only when the function wants it)
    /// and the keyword-argument map.
    std::function<CallResult(const Value& session_id, const Value& kwargs)> call;
    /// Asynchronous functions: the same, awaited on the loop.
    std::function<Task<CallResult>(Value session_id, Value kwargs)> call_async;

    /// A plain function over the whole argument map.
    static std::shared_ptr<RpcFunction> plain(std::vector<std::string> parameter_names,
                                              std::function<CallResult(const Value& session_id, const Value& kwargs)> fn);
    /// An asynchronous function over the whole argument map.
    static std::shared_ptr<RpcFunction> coroutine(std::vector<std::string> parameter_names,
                                                  std::function<Task<CallResult>(Value session_id, Value kwargs)> fn);
};

using RpcFunctionPtr = std::shared_ptr<const RpcFunction>;

}  // namespace corvane
