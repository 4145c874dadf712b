#pragma once
// Template bodies of corvane/result.hpp.

#include <corvane/errors.hpp>
#include <corvane/impl/stream_source.hpp>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace corvane::detail {

template <class T>
struct is_generator : std::false_type {};
template <class T>
struct is_generator<Generator<T>> : std::true_type {};
template <class T>
struct is_generator<AsyncGenerator<T>> : std::true_type {};

/// True for a generator, or a variant with a generator among its alternatives.
template <class V>
struct may_hold_stream : is_generator<V> {};
template <class... Ts>
struct may_hold_stream<std::variant<Ts...>> : std::disjunction<is_generator<Ts>...> {};

// One element of a container result: a generator becomes the stream (the first one only) and
// leaves none in its place, for the stream sender to put the marker there.
template <class V>
void element_into(Value& out, V&& v, CallResult& result, const Value& slot) {
    using D = std::remove_cvref_t<V>;
    if constexpr (is_generator<D>::value) {
        if (result.stream)
            throw TypeError("Object of type generator with value of <generator object> is not JSON serializable");
        result.stream = make_stream_source(std::forward<V>(v));
        result.stream_slot = slot;
        out = nullptr;
    } else if constexpr (may_hold_stream<D>::value) {
        std::visit([&](auto&& held) { element_into(out, std::move(held), result, slot); }, std::move(v));
    } else {
        out = corvane::to_value(v);
    }
}

template <class R, class Enable>
struct result_converter {
    static CallResult convert(R&& r) { return CallResult(corvane::to_value(r)); }
    static CallResult convert(const R& r) { return CallResult(corvane::to_value(r)); }
};

template <>
struct result_converter<CallResult> {
    static CallResult convert(CallResult r) { return r; }
};

// A Value is the result as it stands: moved, not converted through a copy.
template <>
struct result_converter<Value> {
    static CallResult convert(Value&& v) { return CallResult(std::move(v)); }
    static CallResult convert(const Value& v) { return CallResult(v); }
};

template <class T>
struct result_converter<Generator<T>> {
    static CallResult convert(Generator<T>&& g) {
        CallResult r;
        r.stream = make_stream_source(std::move(g));
        return r;
    }
};

template <class T>
struct result_converter<AsyncGenerator<T>> {
    static CallResult convert(AsyncGenerator<T>&& g) {
        CallResult r;
        r.stream = make_stream_source(std::move(g));
        return r;
    }
};

template <class V, class A>
struct result_converter<std::vector<V, A>, std::enable_if_t<may_hold_stream<V>::value>> {
    static CallResult convert(std::vector<V, A>&& list) {
        CallResult r;
        r.value = Value::array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            r.value.push_back(nullptr);
            element_into(r.value.back(), std::move(list[i]), r, Value(i));
        }
        return r;
    }
};

// A map result, in the map's own order.
template <class Map>
CallResult map_result(Map&& map) {
    CallResult r;
    r.value = Value::object();
    for (auto& [key, v] : map) {
        std::string name(key);
        element_into(r.value[name], std::move(v), r, Value(name));
    }
    return r;
}

template <class K, class V, class C, class A>
struct result_converter<std::map<K, V, C, A>, std::enable_if_t<may_hold_stream<V>::value>> {
    static CallResult convert(std::map<K, V, C, A>&& map) { return map_result(std::move(map)); }
};

template <class K, class V, class L, class A>
struct result_converter<nlohmann::ordered_map<K, V, L, A>, std::enable_if_t<may_hold_stream<V>::value>> {
    static CallResult convert(nlohmann::ordered_map<K, V, L, A>&& map) { return map_result(std::move(map)); }
};


}  // namespace corvane::detail
