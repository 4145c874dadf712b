/*
 * Runs the callback that a browser's answer names and completes with its result. The answer's map
 * is first reshaped to the callback's parameters; then a coroutine callback is awaited directly,
 * while a plain one is sent to the thread pool so that it does not block the loop. An unknown name
 * runs the default function on the pool instead.
 */
#include "websocket/callbacks.hpp"

#include "websocket/connection_state.hpp"
#include "websocket/runtime/thread_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::detail {

Value callback_arguments(const RpcFunction& func, Value kwargs) {
    const auto& names = func.parameter_names;
    // A bound method lists its receiver first, so self, answer counts as one own parameter. The
    // comparison on the next line keeps an empty list from wrapping below zero.
    const std::size_t own_start = func.is_bound_method ? 1 : 0;
    const std::size_t own = names.size() > own_start ? names.size() - own_start : 0;
    if (own >= 2) return kwargs;
    if (own == 0) return Value::object();
    const std::string& only = names[own_start];
    // Only the first key decides. For a parameter answer, {"answer": 1, "x": 2} passes unchanged,
    // but {"x": 2, "answer": 1} is wrapped whole under "answer".
    if (kwargs.is_object() && !kwargs.empty() && kwargs.begin().key() == only) return kwargs;
    Value positional = Value::object();
    positional[only] = std::move(kwargs);
    return positional;
}

// (Each awaited result initialises a fresh variable: g++ 12 miscompiles `co_return co_await x`
// and assigning an awaited value to a variable declared before the branches.)
Task<Value> run_callback(std::shared_ptr<WebSocketRPCServerProtocol> self, std::string funcName, Value kwargs) {
    RpcFunctionPtr func = state_of(*self).callbacks.find(funcName);
    if (!func) {
        Value text = co_await boost::asio::co_spawn(
            thread_pool(), []() -> Task<Value> { co_return Value(WebSocketRPCServerProtocol::defaultFunc()); },
            boost::asio::use_awaitable);
        co_return text;
    }
    Value args = callback_arguments(*func, std::move(kwargs));
    if (func->kind == RpcFunction::Kind::coroutine) {
        CallResult result = co_await func->call_async(nullptr, std::move(args));
        co_return std::move(result.value);
    }
    // The closure owns both the arguments and a share of the function, so replacing the callback
    // under this name does not affect a run in progress.
    auto work = [func, args = std::move(args)]() -> Task<Value> {
        CallResult result = func->call(nullptr, args);
        co_return std::move(result.value);
    };
    Value value = co_await boost::asio::co_spawn(thread_pool(), std::move(work), boost::asio::use_awaitable);
    co_return value;
}

}  // namespace corvane::detail
