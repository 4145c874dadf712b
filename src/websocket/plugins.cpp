#include "websocket/cpu_target.hpp"
#include "websocket/marks_internal.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>
#include <corvane/marks.hpp>
#include <corvane/plugins.hpp>

#include <atomic>

namespace corvane {
namespace {

// A worker process finds a free or static function again by module and qualified name, and
// gets the very object every registration of it holds.
RpcFunctionPtr resolve_recorded(const std::string& module_name, const std::string& qualname) {
    auto entry = PLUGINS().find(qualname);
    if (!entry) throw LookupError("no function recorded as " + qualname);
    // Registry keys carry no module, so it is compared separately; a request naming another module
    // is refused instead of getting a function that merely shares the name.
    if (entry->module_name != module_name)
        throw LookupError(qualname + " is recorded in " + entry->module_name + ", not in " + module_name);
    // record_function leaves the function object null for members, which need a connection to be
    // bound to.
    if (!entry->function) throw TypeError(qualname + " is a member function bound to its connection");
    return entry->function;
}

}  // namespace

void PluginRegistry::record(std::shared_ptr<const RecordedFunction> entry) {
    detail::marks_changed();
    std::lock_guard lock(mutex_);
    const std::string& key = entry->qualname;
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second] = std::move(entry);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back(std::move(entry));
}

RecordedFunctionPtr PluginRegistry::find(std::string_view qualname) const {
    std::lock_guard lock(mutex_);
    auto it = index_.find(std::string(qualname));
    return it == index_.end() ? nullptr : entries_[it->second];
}

std::vector<RecordedFunctionPtr> PluginRegistry::entries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can iterate without the lock while others record.
    return entries_;
}

std::vector<std::string> PluginRegistry::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e->qualname);
    return out;
}

std::size_t PluginRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

PluginRegistry& PLUGINS() {
    // The initializer runs once even when threads race here, and the resolver is installed before
    // any caller receives the registry.
    static PluginRegistry& registry = [] () -> PluginRegistry& {
        static PluginRegistry instance;
        detail::set_cpu_target_resolver(resolve_recorded);
        return instance;
    }();
    return registry;
}

namespace detail {
namespace {
std::atomic<std::uint64_t> generation{0};
}  // namespace

std::uint64_t marks_generation() { return generation.load(std::memory_order_acquire); }
void marks_changed() { generation.fetch_add(1, std::memory_order_acq_rel); }

QualifiedName split_qualified(std::string_view text) {
    if (text.starts_with("::")) text.remove_prefix(2);
    // Splits at the last separator, so "a::b::C" gives {"a::b", "C"}.
    auto at = text.rfind("::");
    if (at == std::string_view::npos) return {"::", std::string(text)};
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 2))};
}

std::shared_ptr<RecordedFunction> record_function(MarkFacts facts) {
    auto entry = std::make_shared<RecordedFunction>();
    const bool in_class = !facts.owner_text.empty();
    QualifiedName where = split_qualified(in_class ? facts.owner_text : facts.name_text);
    const std::string name = in_class ? std::string(facts.name_text) : where.name;
    entry->module_name = where.module;
    entry->qualname = in_class ? where.name + "." + name : name;
    entry->owner = facts.owner;
    entry->is_member = facts.member;
    entry->type_text = std::move(facts.type_text);
    entry->plan = make_plan(name, std::move(facts.names), std::move(facts.optional), std::move(facts.value_typed));

    RpcFunction& proto = entry->prototype;
    proto.kind = facts.coroutine ? RpcFunction::Kind::coroutine : RpcFunction::Kind::plain;
    if (facts.member) proto.parameter_names.push_back("self");
    for (std::size_t i = 0; i < entry->plan->names.size(); ++i)
        if (static_cast<int>(i) != entry->plan->kwargs_slot) proto.parameter_names.push_back(entry->plan->names[i]);
    proto.is_bound_method = facts.member;
    proto.one_at_a_time = facts.one_at_a_time;
    proto.module_name = entry->module_name;
    proto.qualname = entry->qualname;
    entry->plain_invoker = facts.plain;
    entry->async_invoker = facts.async;
    entry->self_of = facts.self_of;
    if (!facts.member) entry->function = unbound_function(*entry);

    const auto& root = log::root();
    root->debug("{}", entry->qualname);
    root->debug("{}", name);
    PLUGINS().record(entry);
    return entry;
}

void mark_doc(RecordedFunction& entry, std::string text) {
    marks_changed();
    entry.prototype.doc = text;
    if (entry.function) entry.function->doc = std::move(text);
}

void mark_timeout(RecordedFunction& entry, Timeout seconds) {
    marks_changed();
    entry.prototype.timeout_mark = seconds;
    if (entry.function) entry.function->timeout_mark = seconds;
}

void mark_guard(RecordedFunction& entry, Guard guard) {
    marks_changed();
    entry.guard = std::move(guard);
}

void mark_cpu_bound(RecordedFunction& entry) {
    marks_changed();
    entry.cpu_bound = true;
}

void mark_public(RecordedFunction& entry) {
    marks_changed();
    entry.is_public = true;
}

}  // namespace detail
}  // namespace corvane
