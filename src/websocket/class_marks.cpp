#include "websocket/connection_factory.hpp"
#include "websocket/marks_internal.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>
#include <corvane/marks.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace corvane::detail {
namespace {

struct ClassRecord {
    std::string name;
    std::type_index type;
    bool require_auth;
    Thrower thrower;
    Catcher catcher;
    Attacher attacher;
    InstanceTest is_instance;
};

using ClassRecordPtr = std::shared_ptr<const ClassRecord>;

struct Classes {
    std::mutex mutex;
    std::vector<ClassRecordPtr> records;  // in marking order
    /// Per connection class: the marked classes it is, bases first.
    std::map<std::type_index, std::vector<ClassRecordPtr>> chains;
};

Classes& classes() {
    static Classes c;
    return c;
}

// The base's catcher is tried on the other class's thrower, so the relation is found at run time
// without naming either type.
bool is_base_of(const ClassRecord& base, Thrower derived) { return base.catcher(derived); }

// The marked classes that a class is, each after every marked base of it; classes that are
// not related keep their marking order.
std::vector<ClassRecordPtr> chain_of(const std::vector<ClassRecordPtr>& records, Thrower thrower) {
    std::vector<ClassRecordPtr> pending;
    for (const auto& r : records)
        if (is_base_of(*r, thrower)) pending.push_back(r);
    std::vector<ClassRecordPtr> chain;
    while (!pending.empty()) {
        // Picks the first pending class with no other pending class as its base. If D derives from
        // B and was marked first, D has to wait: B is taken, then D.
        auto ready = std::find_if(pending.begin(), pending.end(), [&](const ClassRecordPtr& r) {
            return std::none_of(pending.begin(), pending.end(), [&](const ClassRecordPtr& other) {
                return other != r && is_base_of(*other, r->thrower);
            });
        });
        if (ready == pending.end()) ready = pending.begin();  // only if two records share a type
        chain.push_back(*ready);
        pending.erase(ready);
    }
    return chain;
}

std::vector<ClassRecordPtr> chain_for(std::type_index type, Thrower thrower) {
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    auto it = c.chains.find(type);
    // The chain is worked out once per type, under the lock, and returned as a copy, because a
    // later marking clears the cache.
    if (it == c.chains.end()) it = c.chains.emplace(type, chain_of(c.records, thrower)).first;
    return it->second;
}

// The parameters are taken by value so that they live in the coroutine's frame across both awaits.
// `self` and `conn` are plain pointers, so the connection must stay alive until the call ends. An
// exception from the guard ends the call before `invoke` runs.
Task<CallResult> guarded_async(AsyncInvoker invoke, std::shared_ptr<const ArgPlan> plan, void* self,
                               const WebSocketRPCServerProtocol* conn, Guard guard, Value session_id, Value kwargs) {
    co_await check_guard_off_loop(*conn, std::move(guard));
    CallResult result = co_await invoke(self, std::move(plan), std::move(session_id), std::move(kwargs));
    co_return result;
}

}  // namespace

bool record_class(const ClassMark& mark) {
    auto record = std::make_shared<ClassRecord>(
        ClassRecord{split_qualified(mark.class_text).name, mark.type, mark.require_auth, mark.thrower, mark.catcher,
                    mark.attacher, mark.is_instance});
    log::root()->debug("{}", record->name);
    {
        auto& c = classes();
        std::lock_guard lock(c.mutex);
        std::erase_if(c.records, [&](const ClassRecordPtr& r) { return r->type == mark.type; });
        c.records.push_back(std::move(record));
        c.chains.clear();
    }
    if (mark.factory) register_connection_factory(mark.type, mark.factory);
    return true;
}

std::shared_ptr<RpcFunction> unbound_function(const RecordedFunction& entry) {
    auto fn = std::make_shared<RpcFunction>(entry.prototype);
    // Sets just one of `call` and `call_async`, depending on which invoker the entry has. There is
    // no object to call on, so the invoker gets null.
    if (auto invoke = entry.plain_invoker) {
        fn->call = [invoke, plan = entry.plan](const Value& session_id, const Value& kwargs) {
            return invoke(nullptr, *plan, session_id, kwargs);
        };
    } else {
        // The asynchronous invoker receives the shared plan itself, not a reference, so its task
        // can keep the plan alive.
        fn->call_async = [invoke = entry.async_invoker, plan = entry.plan](Value session_id, Value kwargs) {
            return invoke(nullptr, plan, std::move(session_id), std::move(kwargs));
        };
    }
    return fn;
}

RpcFunctionPtr bind_member(const RecordedFunction& entry, WebSocketRPCServerProtocol& conn) {
    void* self = entry.self_of(conn);
    // The class is the part of the qualified name before the first dot: "Chat" for "Chat.send".
    if (!self) throw TypeError(class_name_of(conn) + " object is not a " + entry.qualname.substr(0, entry.qualname.find('.')));
    auto fn = std::make_shared<RpcFunction>(entry.prototype);
    // The function lives in the connection's own registry, so it refers to the connection
    // without owning it; every call holds the connection alive while it runs.
    const WebSocketRPCServerProtocol* owner = &conn;
    auto guard = entry.guard;
    if (auto invoke = entry.plain_invoker) {
        fn->call = [invoke, plan = entry.plan, self, owner, guard](const Value& session_id, const Value& kwargs) {
            // The result is not used, so a guard can refuse the call only by throwing.
            if (guard) check_guard(*owner, *guard);
            return invoke(self, *plan, session_id, kwargs);
        };
    } else {
        fn->call_async = [invoke = entry.async_invoker, plan = entry.plan, self, owner, guard](Value session_id,
                                                                                            Value kwargs) {
            // Without a guard the invoker's task is returned directly, which saves a coroutine
            // around it.
            if (!guard) return invoke(self, plan, std::move(session_id), std::move(kwargs));
            return guarded_async(invoke, plan, self, owner, *guard, std::move(session_id), std::move(kwargs));
        };
    }
    return fn;
}

std::type_index served_class(const WebSocketRPCServerProtocol& conn) {
    const std::type_index own = typeid(conn);
    if (has_connection_factory(own)) return own;
    // An object of a class derived from a marked one: the nearest marked class it is, the
    // one that none of the others derives from.
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    std::vector<ClassRecordPtr> found;
    for (const auto& r : c.records)
        if (r->is_instance && r->is_instance(conn)) found.push_back(r);
    for (const auto& r : found)
        if (std::none_of(found.begin(), found.end(),
                         [&](const ClassRecordPtr& other) { return other != r && is_base_of(*r, other->thrower); }))
            return r->type;
    return own;
}

// Works through the chain from bases to derived classes, so functions inherited from marked bases
// are registered as well. Each class's attacher runs before its own functions are registered.
void register_marked_functions(WebSocketRPCServerProtocol& conn, std::type_index type, Thrower thrower) {
    const auto chain = chain_for(type, thrower);
    const auto entries = PLUGINS().entries();
    const auto& root = log::root();
    for (const auto& cls : chain) {
        if (cls->attacher) cls->attacher(conn);
        for (const auto& entry : entries) {
            if (entry->owner != cls->type) continue;
            root->debug("{} <function {}> {}", entry->qualname, entry->qualname, entry->type_text);
            // Member functions get a fresh wrapper tied to this connection; the others share the
            // one function stored in the entry.
            RpcFunctionPtr fn = entry->is_member ? bind_member(*entry, conn) : entry->function;
            // A public function is exempt from its class's demand for authentication, and a class
            // without that demand imposes none.
            conn.registerPythonFunctionForRPC(entry->qualname, std::move(fn), entry->cpu_bound,
                                              cls->require_auth && !entry->is_public);
        }
    }
}

}  // namespace corvane::detail
