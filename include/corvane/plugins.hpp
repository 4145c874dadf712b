#pragma once
/// \file
/// `PLUGINS`: the process-wide record of every function marked with `CORVANE_METHOD` or
/// `CORVANE_FUNC` (corvane/marks.hpp), in the order the marks ran.
///
/// Keys are qualified names: "Class.method" for a method, the bare name for a free function.
/// Recording a key again replaces its entry and keeps its position; nothing is ever removed.
/// The marks fill it during static initialisation; afterwards it is only read, by every new
/// connection object of a marked class and by worker processes looking a function up again.

#include <corvane/rpc_function.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

class WebSocketRPCServerProtocol;

namespace detail {

/// How the arguments of one call reach the C++ parameters of a recorded function.
struct ArgPlan {
    /// The function's own name, as argument errors show it ("add").
    std::string func_name;
    /// One name per C++ parameter (the receiver not included).
    std::vector<std::string> names;
    /// Parameters that may be left out (`std::optional`).
    std::vector<bool> optional;
    /// Parameters of type `corvane::Value` (whole-map candidates).
    std::vector<bool> value_typed;
    /// The parameter that receives the call's session id, or -1.
    int session_slot = -1;
    /// The parameter that receives the whole argument map, or -1.
    int kwargs_slot = -1;
};

using PlainInvoker = CallResult (*)(void* self, const ArgPlan& plan, const Value& session_id, const Value& kwargs);
using AsyncInvoker = Task<CallResult> (*)(void* self, std::shared_ptr<const ArgPlan> plan, Value session_id,
                                          Value kwargs);

/// A guard that a marked member function runs before its body.
struct Guard {
    enum class Kind { login_required, permitted_to };
    Kind kind = Kind::login_required;
    std::string action;
};

}  // namespace detail

/// One recorded function: what the marks said about it, and how to call it.
struct RecordedFunction {
    /// "Class.method", or the bare name of a free function.
    std::string qualname;
    /// Where a worker process finds it again together with `qualname`: the namespace written
    /// in the mark ("shop::Calc" gives "shop"), or "::" for the global namespace.
    std::string module_name;
    /// The marked class (registered by that class's mark only); `void` for free functions.
    std::type_index owner = typeid(void);
    /// True for a non-static member function: it is bound to each connection object.
    bool is_member = false;
    /// The marks.
    bool cpu_bound = false;
    bool is_public = false;
    std::optional<detail::Guard> guard;
    /// The text form of the function's C++ type, for the registration's debug line.
    std::string type_text;

    /// Free and static member functions: the one function object every registration uses,
    /// so that a worker process finds the very same object again.
    std::shared_ptr<RpcFunction> function;

    /// Non-static member functions: the facts every bound copy starts from, and the calls.
    RpcFunction prototype;
    std::shared_ptr<const detail::ArgPlan> plan;
    detail::PlainInvoker plain_invoker = nullptr;
    detail::AsyncInvoker async_invoker = nullptr;
    /// Turns a connection object into the pointer the invokers expect (null when the object
    /// is not of the marked class).
    void* (*self_of)(WebSocketRPCServerProtocol& conn) = nullptr;
};

using RecordedFunctionPtr = std::shared_ptr<const RecordedFunction>;

/// The registry behind `PLUGINS()`. Safe to read from any thread.
class PluginRegistry {
public:
    /// Records `entry` under its qualified name; an existing key keeps its position.
    void record(std::shared_ptr<const RecordedFunction> entry);
    /// The entry recorded under `qualname`, or null.
    RecordedFunctionPtr find(std::string_view qualname) const;
    /// Every entry, in recording order.
    std::vector<RecordedFunctionPtr> entries() const;
    /// Every key, in recording order.
    std::vector<std::string> keys() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<RecordedFunctionPtr> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

/// The process-wide registry of marked functions.
PluginRegistry& PLUGINS();

}  // namespace corvane
