#pragma once
// What the marks' compiled code shares: names, argument plans, binding and guards.

#include <corvane/plugins.hpp>
#include <corvane/protocol.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::detail {

struct QualifiedName {
    std::string module;  // "::" for the global namespace
    std::string name;
};

/// "shop::Calc" -> {"shop", "Calc"}; "Calc" -> {"::", "Calc"}.
QualifiedName split_qualified(std::string_view text);

/// The plan of a function's parameters: which one takes the session id, which the whole map.
std::shared_ptr<const ArgPlan> make_plan(std::string func_name, std::vector<std::string> names,
                                         std::vector<bool> optional, std::vector<bool> value_typed);

/// The one function object of a free or static function.
std::shared_ptr<RpcFunction> unbound_function(const RecordedFunction& entry);

/// A member function bound to `conn`, guarded when marked so.
RpcFunctionPtr bind_member(const RecordedFunction& entry, WebSocketRPCServerProtocol& conn);

/// Runs `guard` against the connection's session on this thread; throws the refusal.
void check_guard(const WebSocketRPCServerProtocol& conn, const Guard& guard);

/// Runs `guard` on the thread pool, so a slow session storage does not stall the loop.
Task<void> check_guard_off_loop(const WebSocketRPCServerProtocol& conn, Guard guard);

/// The bare name of the connection object's class, as refusals name it.
std::string class_name_of(const WebSocketRPCServerProtocol& conn);

/// The class `run` serves when called on `conn`: its own class when that has a connection
/// factory, else the nearest marked class it derives from, else its own class.
std::type_index served_class(const WebSocketRPCServerProtocol& conn);

}  // namespace corvane::detail
