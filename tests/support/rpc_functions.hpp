#pragma once
// Registered functions built by hand for tests: member-style callables over the argument map.

#include <corvane/rpc_function.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

/// A plain member function (its parameter names start with "self") over the argument map.
inline std::shared_ptr<RpcFunction> plain_member(std::function<Value(const Value& args)> fn,
                                                 std::vector<std::string> names = {"self"}) {
    auto f = RpcFunction::plain(std::move(names), [fn](const Value&, const Value& args) { return CallResult(fn(args)); });
    f->is_bound_method = true;
    return f;
}

/// An asynchronous member function over the argument map.
inline std::shared_ptr<RpcFunction> async_member(std::function<Task<Value>(Value args)> fn,
                                                 std::vector<std::string> names = {"self"}) {
    auto f = RpcFunction::coroutine(std::move(names), [fn](Value, Value args) -> Task<CallResult> {
        Value result = co_await fn(std::move(args));
        co_return CallResult(std::move(result));
    });
    f->is_bound_method = true;
    return f;
}

}  // namespace corvane::test
