#pragma once
// Template bodies of corvane/marks.hpp: deducing a marked function's parameters and result,
// and the two invokers (plain and asynchronous) that every registration calls through.

#include <corvane/impl/arguments.hpp>
#include <corvane/impl/release_value.hpp>
#include <corvane/impl/result_converter.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace corvane {
namespace detail {

// ---- what a function pointer tells -------------------------------------------------------

template <class F>
struct fn_traits;

template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr bool member = false;
};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};

template <class R, class K, class... A>
struct fn_traits<R (K::*)(A...)> : fn_traits<R (*)(A...)> {
    static constexpr bool member = true;
};
template <class R, class K, class... A>
struct fn_traits<R (K::*)(A...) const> : fn_traits<R (K::*)(A...)> {};
template <class R, class K, class... A>
struct fn_traits<R (K::*)(A...) noexcept> : fn_traits<R (K::*)(A...)> {};
template <class R, class K, class... A>
struct fn_traits<R (K::*)(A...) const noexcept> : fn_traits<R (K::*)(A...)> {};

template <auto F>
inline constexpr bool is_member_v = fn_traits<decltype(F)>::member;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// ---- one parameter -------------------------------------------------------------------------

/// Holds the argument of one parameter of type `P` between reading and the call. `const
/// Value&` and `const Bytes&` parameters borrow from the call's argument map instead.
template <class P>
class ArgSlot {
    using D = std::remove_cvref_t<P>;
    static constexpr bool is_bytes = std::is_same_v<D, Bytes> || std::is_same_v<D, std::vector<std::uint8_t>>;
    static constexpr bool borrows = std::is_lvalue_reference_v<P> && std::is_const_v<std::remove_reference_t<P>> &&
                                    (std::is_same_v<D, Value> || is_bytes);

public:
    /// Reads the parameter's argument out of the call. `V` is `const Value` for plain calls
    /// and `Value` for asynchronous ones, which own their arguments: a blob then moves.
    template <class V>
    void load(const ArgPlan& plan, std::size_t i, const Value& session_id, V& kwargs) {
        const ArgSite site{plan.func_name, plan.names[i], nullptr, 0, {}, false};
        if (static_cast<int>(i) == plan.session_slot) return take(session_id, site, false);
        if (static_cast<int>(i) == plan.kwargs_slot) return take(kwargs, site, false);
        if (kwargs.is_object()) {
            if (auto it = kwargs.find(plan.names[i]); it != kwargs.end()) return take(*it, site, plan.kwargs_slot < 0);
        }
        if constexpr (is_optional_v<D>) held_.emplace();  // left out
    }

    P get() {
        if constexpr (borrows) return *held_;
        else if constexpr (std::is_lvalue_reference_v<P>) return *held_;
        else return std::move(*held_);
    }

private:
    template <class V>
    void take(V& v, const ArgSite& site, [[maybe_unused]] bool may_move) {
        if constexpr (borrows) {
            if constexpr (std::is_same_v<D, Value>) held_ = &v;
            else held_ = &argument_reader<Bytes>::view(v, site);
        } else if constexpr (std::is_same_v<D, Value> && !std::is_const_v<V>) {
            // An owned argument map gives up a value taken whole; no copy.
            if (may_move) held_.emplace(std::move(v));
            else held_.emplace(read_argument<D>(v, site));
        } else if constexpr (is_bytes && !std::is_const_v<V>) {
            if (may_move) {
                argument_reader<Bytes>::view(v, site);
                held_.emplace(std::move(static_cast<D&>(v.get_binary())));
            } else {
                held_.emplace(read_argument<D>(v, site));
            }
        } else {
            held_.emplace(read_argument<D>(v, site));
        }
    }

    std::conditional_t<borrows, const D*, std::optional<D>> held_{};
};

/// Refuses unknown, doubled and missing arguments, as the dynamic-language client would see.
void check_arguments(const ArgPlan& plan, const Value& kwargs);

template <class K, auto F, class... S>
decltype(auto) call_target([[maybe_unused]] void* self, S&... slots) {
    if constexpr (fn_traits<decltype(F)>::member) return std::invoke(F, static_cast<K*>(self), slots.get()...);
    else return std::invoke(F, slots.get()...);
}

template <class Args>
struct slots_of;
template <class... A>
struct slots_of<std::tuple<A...>> {
    using type = std::tuple<ArgSlot<A>...>;
};

template <class Slots, class V>
void load_slots(Slots& slots, const ArgPlan& plan, const Value& session_id, V& kwargs) {
    std::apply(
        [&](auto&... slot) {
            std::size_t i = 0;
            (slot.load(plan, i++, session_id, kwargs), ...);
        },
        slots);
}

// ---- the invokers --------------------------------------------------------------------------

template <class K, auto F>
CallResult invoke_plain(void* self, const ArgPlan& plan, const Value& session_id, const Value& kwargs) {
    using R = typename fn_traits<decltype(F)>::result;
    check_arguments(plan, kwargs);
    typename slots_of<typename fn_traits<decltype(F)>::args>::type slots;
    load_slots(slots, plan, session_id, kwargs);
    return convert_result<R>([&]() -> R { return std::apply([&](auto&... s) -> R { return call_target<K, F>(self, s...); }, slots); });
}

template <class K, auto F>
Task<CallResult> invoke_async(void* self, std::shared_ptr<const ArgPlan> plan, Value session_id, Value kwargs) {
    using T = typename task_result<typename fn_traits<decltype(F)>::result>::type;
    check_arguments(*plan, kwargs);
    typename slots_of<typename fn_traits<decltype(F)>::args>::type slots;
    load_slots(slots, *plan, session_id, kwargs);
    auto task = std::apply([&](auto&... s) { return call_target<K, F>(self, s...); }, slots);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        release_value(kwargs);
        co_return CallResult(Value());
    } else {
        // The awaited value gets a variable of its own: g++ 12 miscompiles co_await used
        // inside a co_return expression.
        T value = co_await std::move(task);
        release_value(kwargs);  // no argument borrowed from it is used any more
        co_return result_converter<std::remove_cvref_t<T>>::convert(std::move(value));
    }
}

// ---- recording -----------------------------------------------------------------------------

/// What a mark hands to the non-template recording code.
struct MarkFacts {
    std::string_view owner_text;  // the class as written in the mark; empty for free functions
    std::string_view name_text;   // the function as written in the mark
    std::type_index owner = typeid(void);
    bool member = false;
    bool coroutine = false;
    std::vector<std::string> names;
    std::vector<bool> optional;
    std::vector<bool> value_typed;
    PlainInvoker plain = nullptr;
    AsyncInvoker async = nullptr;
    void* (*self_of)(WebSocketRPCServerProtocol&) = nullptr;
    std::string type_text;
    bool one_at_a_time = false;
};

/// Records a function in `PLUGINS` and returns the entry its builder keeps changing.
std::shared_ptr<RecordedFunction> record_function(MarkFacts facts);

void mark_doc(RecordedFunction& entry, std::string text);
void mark_timeout(RecordedFunction& entry, Timeout seconds);
void mark_guard(RecordedFunction& entry, Guard guard);
void mark_cpu_bound(RecordedFunction& entry);
void mark_public(RecordedFunction& entry);

template <class... S>
constexpr std::array<const char*, sizeof...(S)> param_names(const S&... names) {
    return {static_cast<const char*>(names)...};
}

template <class K>
void* self_of(WebSocketRPCServerProtocol& conn) {
    return static_cast<void*>(dynamic_cast<K*>(&conn));
}

template <class K, auto F, std::size_t N>
MarkFacts mark_facts(const std::array<const char*, N>& names) {
    using Traits = fn_traits<decltype(F)>;
    using R = typename Traits::result;
    using Args = typename Traits::args;
    static_assert(N == std::tuple_size_v<Args>,
                  "give one parameter name per C++ parameter of the function (without \"self\")");
    MarkFacts facts;
    facts.member = Traits::member;
    facts.coroutine = task_result<R>::is_task;
    facts.names.assign(names.begin(), names.end());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        facts.optional = {is_optional_v<std::remove_cvref_t<std::tuple_element_t<I, Args>>>...};
        facts.value_typed = {std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Args>>, Value>...};
    }(std::make_index_sequence<N>{});
    if constexpr (task_result<R>::is_task) facts.async = &invoke_async<K, F>;
    else facts.plain = &invoke_plain<K, F>;
    if constexpr (Traits::member) facts.self_of = &self_of<K>;
    facts.type_text = cpp_type_name(typeid(decltype(F)));
    return facts;
}

/// True when `K` itself (not a base of it) declares that a connection runs the calls of the
/// functions marked on `K` one at a time: `using corvane_one_call_at_a_time = K;`.
template <class K>
concept runs_one_call_at_a_time = requires { typename K::corvane_one_call_at_a_time; } &&
                                  std::is_same_v<typename K::corvane_one_call_at_a_time, K>;

template <class K, auto F, std::size_t N>
FunctionMark<is_member_v<F>> record_method(std::string_view class_text, std::string_view method_text,
                                           const std::array<const char*, N>& names) {
    MarkFacts facts = mark_facts<K, F>(names);
    facts.owner_text = class_text;
    facts.name_text = method_text;
    facts.owner = typeid(K);
    facts.one_at_a_time = runs_one_call_at_a_time<K>;
    return FunctionMark<is_member_v<F>>(record_function(std::move(facts)));
}

template <auto F, std::size_t N>
FunctionMark<false> record_func(std::string_view func_text, const std::array<const char*, N>& names) {
    static_assert(!is_member_v<F>, "CORVANE_FUNC marks free functions; use CORVANE_METHOD for members");
    MarkFacts facts = mark_facts<void, F>(names);
    facts.name_text = func_text;
    return FunctionMark<false>(record_function(std::move(facts)));
}

// ---- classes -------------------------------------------------------------------------------

using Thrower = void (*)();
using Catcher = bool (*)(Thrower);

/// Throws a null `K*`: a class X is a base of K exactly when X's catcher catches it.
template <class K>
[[noreturn]] void thrower_of() {
    throw static_cast<K*>(nullptr);
}

template <class X>
bool catcher_of(Thrower thrower) {
    try {
        thrower();
    } catch (X*) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

/// Runs a marked class's `corvane_attach` on a connection object that is that class.
using Attacher = void (*)(WebSocketRPCServerProtocol&);
/// Whether an object is of a marked connection class (or derived from it).
using InstanceTest = bool (*)(const WebSocketRPCServerProtocol&);

struct ClassMark {
    std::string_view class_text;
    std::type_index type = typeid(void);
    bool require_auth = false;
    Thrower thrower = nullptr;
    Catcher catcher = nullptr;
    std::shared_ptr<WebSocketRPCServerProtocol> (*factory)() = nullptr;
    Attacher attacher = nullptr;
    InstanceTest is_instance = nullptr;  // set with `factory`
};

/// Records a marked class (and its connection factory when it has one).
bool record_class(const ClassMark& mark);

/// Registers on `conn` the recorded functions of every marked class that `type` is, bases
/// first; `thrower` is `thrower_of<type>`.
void register_marked_functions(WebSocketRPCServerProtocol& conn, std::type_index type, Thrower thrower);

template <class K>
std::shared_ptr<WebSocketRPCServerProtocol> make_connection_erased() {
    return make_connection<K>();
}

/// True when `K` itself declares `void corvane_attach(WebSocketRPCServerProtocol&)` (an
/// inherited one belongs to the base's mark).
template <class K>
concept declares_attach = requires { &K::corvane_attach; } &&
                          std::is_same_v<decltype(&K::corvane_attach), void (K::*)(WebSocketRPCServerProtocol&)>;

template <class K>
void attach_to(WebSocketRPCServerProtocol& conn) {
    if (auto* self = dynamic_cast<K*>(&conn)) self->corvane_attach(conn);
}

template <class K>
bool is_instance_of(const WebSocketRPCServerProtocol& conn) {
    return dynamic_cast<const K*>(&conn) != nullptr;
}

template <class K>
bool record_class(std::string_view class_text, RequireAuth require = RequireAuth{false}) {
    ClassMark mark{class_text, typeid(K), require.value, &thrower_of<K>, &catcher_of<K>, nullptr, nullptr};
    if constexpr (std::is_base_of_v<WebSocketRPCServerProtocol, K> && std::is_default_constructible_v<K>) {
        mark.factory = &make_connection_erased<K>;
        mark.is_instance = &is_instance_of<K>;
    }
    if constexpr (declares_attach<K>) mark.attacher = &attach_to<K>;
    return record_class(mark);
}

// ---- the builder ---------------------------------------------------------------------------

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::doc(std::string text) {
    mark_doc(*entry_, std::move(text));
    return *this;
}

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::timeout(Timeout seconds) {
    mark_timeout(*entry_, seconds);
    return *this;
}

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::cpu_bound() {
    mark_cpu_bound(*entry_);
    return *this;
}

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::public_access() {
    mark_public(*entry_);
    return *this;
}

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::login_required() requires Member {
    mark_guard(*entry_, Guard{Guard::Kind::login_required, {}});
    return *this;
}

template <bool Member>
FunctionMark<Member>& FunctionMark<Member>::permitted_to(std::string action) requires Member {
    mark_guard(*entry_, Guard{Guard::Kind::permitted_to, std::move(action)});
    return *this;
}

}  // namespace detail

template <class C>
std::shared_ptr<C> make_connection() {
    static_assert(std::is_base_of_v<WebSocketRPCServerProtocol, C>,
                  "a connection class derives from corvane::WebSocketRPCServerProtocol");
    auto conn = std::make_shared<C>();
    detail::register_marked_functions(*conn, typeid(C), &detail::thrower_of<C>);
    return conn;
}

}  // namespace corvane
