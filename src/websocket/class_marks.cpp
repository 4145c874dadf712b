#include "websocket/connection_factory.hpp"
#include "websocket/connection_state.hpp"
#include "websocket/marks_internal.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>
#include <corvane/marks.hpp>

#include <algorithm>
#include <cstddef>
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

bool is_base_of(const ClassRecord& base, Thrower derived) { return base.catcher(derived); }

// The marked classes that a class is, each after every marked base of it; classes that are
// not related keep their marking order.
std::vector<ClassRecordPtr> chain_of(const std::vector<ClassRecordPtr>& records, Thrower thrower) {
    std::vector<ClassRecordPtr> pending;
    for (const auto& r : records)
        if (is_base_of(*r, thrower)) pending.push_back(r);
    std::vector<ClassRecordPtr> chain;
    while (!pending.empty()) {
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
    if (it == c.chains.end()) it = c.chains.emplace(type, chain_of(c.records, thrower)).first;
    return it->second;
}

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
    marks_changed();
    return true;
}

std::shared_ptr<RpcFunction> unbound_function(const RecordedFunction& entry) {
    auto fn = std::make_shared<RpcFunction>(entry.prototype);
    if (auto invoke = entry.plain_invoker) {
        fn->call = [invoke, plan = entry.plan](const Value& session_id, const Value& kwargs) {
            return invoke(nullptr, *plan, session_id, kwargs);
        };
    } else {
        fn->call_async = [invoke = entry.async_invoker, plan = entry.plan](Value session_id, Value kwargs) {
            return invoke(nullptr, plan, std::move(session_id), std::move(kwargs));
        };
    }
    return fn;
}

namespace {

// The member function's object within a connection object of the class whose entries hold
// `offset`: the same for every object of one class, so it is found once, when they are made.
void* self_at(WebSocketRPCServerProtocol& conn, std::ptrdiff_t offset) {
    return reinterpret_cast<char*>(&conn) + offset;
}

// The entry of a member function for every connection of `conn`'s class: bound, when it is
// called, to the connection whose registry holds it. Guarded when marked so.
NewEntry member_entry(const RecordedFunction& entry, WebSocketRPCServerProtocol& conn, bool requires_auth) {
    void* self = entry.self_of(conn);
    if (!self) throw TypeError(class_name_of(conn) + " object is not a " + entry.qualname.substr(0, entry.qualname.find('.')));
    const std::ptrdiff_t offset = static_cast<char*>(self) - reinterpret_cast<char*>(&conn);
    NewEntry made = make_entry(std::make_shared<const RpcFunction>(entry.prototype), entry.cpu_bound, requires_auth,
                               std::nullopt);
    auto guard = entry.guard;
    if (auto invoke = entry.plain_invoker) {
        made.entry->call_on = [invoke, plan = entry.plan, offset, guard](WebSocketRPCServerProtocol& conn,
                                                                          const Value& session_id, const Value& kwargs) {
            if (guard) check_guard(conn, *guard);
            return invoke(self_at(conn, offset), *plan, session_id, kwargs);
        };
    } else {
        made.entry->call_async_on = [invoke = entry.async_invoker, plan = entry.plan, offset, guard](
                                        WebSocketRPCServerProtocol& conn, Value session_id, Value kwargs) {
            void* self = self_at(conn, offset);
            if (!guard) return invoke(self, plan, std::move(session_id), std::move(kwargs));
            return guarded_async(invoke, plan, self, &conn, *guard, std::move(session_id), std::move(kwargs));
        };
    }
    return made;
}

// What registering the recorded functions of one marked class does on every connection
// object of a connection class: the class's attach hook runs, then its entries are stored.
// Connections whose registry is still the one the step starts from all move to the one it
// ends with; a connection that changed its own registry stores the entries one by one.
struct ClassStep {
    Attacher attacher = nullptr;
    std::vector<RecordedFunctionPtr> recorded;
    std::vector<std::pair<std::string, FuncEntryPtr>> added;  // one per recorded function
    std::vector<std::string> cpu_fallbacks;                   // one per recorded function
    Registry::SnapshotPtr from, to;
};

// The registration of every connection object of one class, made once per class.
struct ConnectionPlan {
    std::uint64_t generation = 0;  // of the marks it was made from
    std::vector<ClassStep> steps;
};

using ConnectionPlanPtr = std::shared_ptr<const ConnectionPlan>;

ConnectionPlanPtr make_connection_plan(WebSocketRPCServerProtocol& conn, std::type_index type, Thrower thrower) {
    auto plan = std::make_shared<ConnectionPlan>();
    plan->generation = marks_generation();  // before the marks are read: a change meanwhile makes it stale
    const auto entries = PLUGINS().entries();
    Registry::SnapshotPtr view = listing_snapshot();
    for (const auto& cls : chain_for(type, thrower)) {
        ClassStep& step = plan->steps.emplace_back();
        step.attacher = cls->attacher;
        step.from = view;
        Registry registry;
        registry.share(view);
        for (const auto& entry : entries) {
            if (entry->owner != cls->type) continue;
            const bool requires_auth = cls->require_auth && !entry->is_public;
            NewEntry made = entry->is_member ? member_entry(*entry, conn, requires_auth)
                                             : make_entry(entry->function, entry->cpu_bound, requires_auth, std::nullopt);
            registry.store(entry->qualname, made.entry);
            step.recorded.push_back(entry);
            step.added.emplace_back(entry->qualname, std::move(made.entry));
            step.cpu_fallbacks.push_back(std::move(made.cpu_fallback));
        }
        step.to = view = registry.snapshot();
    }
    return plan;
}

struct Plans {
    std::mutex mutex;
    std::map<std::type_index, ConnectionPlanPtr> by_type;
};

ConnectionPlanPtr plan_for(WebSocketRPCServerProtocol& conn, std::type_index type, Thrower thrower) {
    static Plans plans;
    {
        std::lock_guard lock(plans.mutex);
        auto it = plans.by_type.find(type);
        if (it != plans.by_type.end() && it->second->generation == marks_generation()) return it->second;
    }
    auto plan = make_connection_plan(conn, type, thrower);
    std::lock_guard lock(plans.mutex);
    plans.by_type[type] = plan;
    return plan;
}

}  // namespace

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

void register_marked_functions(WebSocketRPCServerProtocol& conn, std::type_index type, Thrower thrower) {
    const auto plan = plan_for(conn, type, thrower);
    const auto root = log::root();
    const bool debug = root->should_log(spdlog::level::debug);
    auto& registry = state_of(conn).switcher;
    for (const auto& step : plan->steps) {
        if (step.attacher) step.attacher(conn);
        for (std::size_t i = 0; i < step.recorded.size(); ++i) {
            const auto& entry = *step.recorded[i];
            if (debug) root->debug("{} <function {}> {}", entry.qualname, entry.qualname, entry.type_text);
            if (!step.cpu_fallbacks[i].empty()) warn_cpu_fallback(entry.qualname, step.cpu_fallbacks[i]);
        }
        registry.extend(step.from, step.to, step.added);
    }
}

}  // namespace corvane::detail
