#pragma once
// Server-to-browser calls: the connection's callbacks for browser answers (`callbacks`), and
// the routine that runs the callback an answer names.

#include <corvane/rpc_function.hpp>
#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane {
class WebSocketRPCServerProtocol;
}

namespace corvane::detail {

/// Browser function name to the callback for its answer. Application code may register from
/// a worker thread while the loop reads, so each operation locks.
class CallbackRegistry {
public:
    void store(const std::string& funcName, RpcFunctionPtr func) {
        std::lock_guard lock(mutex_);
        callbacks_[funcName] = std::move(func);
    }
    RpcFunctionPtr find(const std::string& funcName) const {
        std::lock_guard lock(mutex_);
        auto it = callbacks_.find(funcName);
        return it == callbacks_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RpcFunctionPtr> callbacks_;
};

/// The keyword arguments a callback is called with, by the shape its parameters ask for:
/// two or more own parameters take the answer's entries by name; exactly one takes them by
/// name when the answer's first key is its name, and otherwise the whole answer map as that
/// one argument; none takes nothing. A callback that is not a bound method is counted as if
/// a receiver came first, so a one-parameter lambda behaves like a one-parameter method.
Value callback_arguments(const RpcFunction& func, Value kwargs);

/// Runs the callback registered under `funcName` (or `defaultFunc`) with `kwargs`: on the
/// loop when it is asynchronous, on the thread pool otherwise; completes with its result.
Task<Value> run_callback(std::shared_ptr<WebSocketRPCServerProtocol> self, std::string funcName, Value kwargs);

}  // namespace corvane::detail
