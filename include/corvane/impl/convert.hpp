/*
 * Converts C++ values into Value, with the route for each type chosen at compile time.
 * corvane::to_value makes a fresh Value and hands it to convert_into; converters for containers,
 * optionals, variants and tuples come back to convert_into for what they hold, so nested types
 * need no code of their own. Results go through an out reference, which lets items be built in
 * place. Dates and times are reduced to calendar fields or microseconds before the non-template
 * helpers make text of them.
 */
#pragma once
// Template bodies of corvane/convert.hpp.

#include <cstdint>

namespace corvane {
namespace detail {

void to_value();  // keeps unqualified lookup inside this namespace; user overloads come by ADL

// Tests the signature alone: a vector whose items have no conversion still passes, and the build
// stops later, when convert_into is instantiated for the item. Specialisations must be visible
// before the first conversion of their type.
template <class T>
concept has_value_converter = requires(Value& v, const T& x) { value_converter<T>::to_value(v, x); };

template <class T>
concept has_adl_to_value = requires(Value& v, const T& x) { to_value(v, x); };

// Depends on T so that the static_assert below fires on instantiation for an unsupported type, not
// when the template is parsed.
template <class T>
inline constexpr bool dependent_false = false;

template <class T>
void convert_into(Value& out, const T& x) {
    // A value_converter wins over a to_value found beside the type, and both win over Value's own
    // constructors, so a type that Value accepts directly can still be given another form.
    if constexpr (has_value_converter<T>) {
        value_converter<T>::to_value(out, x);
    } else if constexpr (has_adl_to_value<T>) {
        to_value(out, x);
    } else if constexpr (std::is_constructible_v<Value, const T&>) {
        out = Value(x);
    } else {
        static_assert(dependent_false<T>,
                      "no conversion to corvane::Value: write to_value(corvane::Value&, const T&) beside the "
                      "type or specialise corvane::value_converter<T>");
    }
}

// Non-template helpers, compiled once.
std::string format_date(int year, unsigned month, unsigned day);
// Both callers below pass a count from zero up: hh_mm_ss strips the sign first, and a time_point
// passes the time since its own midnight.
std::string format_time_of_day(std::int64_t microseconds);
std::string format_hours_minutes(std::int64_t microseconds);
Value byte_text_value(std::span<const std::byte> bytes);
Value any_to_value(const std::any& value);

template <class Range>
void sequence_into(Value& out, const Range& range) {
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    for (const auto& item : range) {
        // The new slot starts as null and is filled in place, without a temporary; arr stays valid
        // because out remains an array throughout the loop.
        arr.emplace_back();
        convert_into(arr.back(), item);
    }
}

template <class Map>
void map_into(Value& out, const Map& map) {
    out = Value::object();
    // operator[] adds a null entry under the key, which convert_into then fills. An empty map
    // stays an empty object, not null.
    for (const auto& [key, item] : map) convert_into(out[std::string(key)], item);
}

template <class Duration>
std::int64_t to_micros(Duration d) {
    // floor rounds towards minus infinity where duration_cast would cut towards zero: 1500 ns
    // gives 1, and -1500 ns gives -2.
    return std::chrono::floor<std::chrono::microseconds>(d).count();
}

}  // namespace detail

template <class T>
Value to_value(const T& x) {
    Value out;
    detail::convert_into(out, x);
    return out;
}

// ---- corvane's own conversions -------------------------------------------------------

template <>
struct value_converter<Value> {
    static void to_value(Value& out, const Value& v) { out = v; }
};

template <>
struct value_converter<Bytes> {
    static void to_value(Value& out, const Bytes& b) { out = Value::binary(b); }
};

template <>
struct value_converter<ByteText> {
    static void to_value(Value& out, const ByteText& b) { out = detail::byte_text_value(b); }
};

template <>
struct value_converter<std::span<const std::byte>> {
    static void to_value(Value& out, std::span<const std::byte> b) { out = detail::byte_text_value(b); }
};

template <>
struct value_converter<std::monostate> {
    static void to_value(Value& out, std::monostate) { out = nullptr; }
};

template <>
struct value_converter<std::any> {
    static void to_value(Value& out, const std::any& a) { out = detail::any_to_value(a); }
};

template <class T>
struct value_converter<std::optional<T>> {
    // An empty optional and an optional holding an empty one both become null, so the two cannot
    // be told apart afterwards.
    static void to_value(Value& out, const std::optional<T>& o) {
        if (o) detail::convert_into(out, *o);
        else out = nullptr;
    }
};

template <class... Ts>
struct value_converter<std::variant<Ts...>> {
    static void to_value(Value& out, const std::variant<Ts...>& v) {
        // The result does not say which alternative was held. A variant left valueless by an
        // exception makes std::visit throw std::bad_variant_access.
        std::visit([&](const auto& held) { detail::convert_into(out, held); }, v);
    }
};

template <class T, class A>
struct value_converter<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, std::byte>>> {
    static void to_value(Value& out, const std::vector<T, A>& v) { detail::sequence_into(out, v); }
};

template <class T, std::size_t N>
struct value_converter<std::array<T, N>> {
    static void to_value(Value& out, const std::array<T, N>& v) { detail::sequence_into(out, v); }
};

template <class T>
struct value_converter<std::valarray<T>> {
    static void to_value(Value& out, const std::valarray<T>& v) {
        out = Value::array();
        for (const auto& item : v) out.push_back(corvane::to_value(item));
    }
};

template <class T, class A>
struct value_converter<std::list<T, A>> {
    static void to_value(Value& out, const std::list<T, A>& v) { detail::sequence_into(out, v); }
};

template <class T, class A>
struct value_converter<std::deque<T, A>> {
    static void to_value(Value& out, const std::deque<T, A>& v) { detail::sequence_into(out, v); }
};

template <class T, class C, class A>
struct value_converter<std::set<T, C, A>> {
    static void to_value(Value& out, const std::set<T, C, A>& v) { detail::sequence_into(out, v); }
};

// Keys must convert to std::string implicitly, as const char* does. A map with int keys does not
// match and is left to the later choices in convert_into.
template <class K, class T, class C, class A>
struct value_converter<std::map<K, T, C, A>, std::enable_if_t<std::is_convertible_v<const K&, std::string>>> {
    static void to_value(Value& out, const std::map<K, T, C, A>& m) { detail::map_into(out, m); }
};

template <class K, class T, class H, class E, class A>
struct value_converter<std::unordered_map<K, T, H, E, A>,
                       std::enable_if_t<std::is_convertible_v<const K&, std::string>>> {
    static void to_value(Value& out, const std::unordered_map<K, T, H, E, A>& m) { detail::map_into(out, m); }
};

template <class K, class T, class L, class A>
struct value_converter<nlohmann::ordered_map<K, T, L, A>, std::enable_if_t<std::is_convertible_v<const K&, std::string>>> {
    static void to_value(Value& out, const nlohmann::ordered_map<K, T, L, A>& m) { detail::map_into(out, m); }
};

template <class A, class B>
struct value_converter<std::pair<A, B>> {
    static void to_value(Value& out, const std::pair<A, B>& p) {
        // Value::array is needed because a plain brace list can turn into an object: (("a", 1),
        // ("b", 2)) would be read as two key and value entries.
        out = Value::array({corvane::to_value(p.first), corvane::to_value(p.second)});
    }
};

template <class... Ts>
struct value_converter<std::tuple<Ts...>> {
    static void to_value(Value& out, const std::tuple<Ts...>& t) {
        out = Value::array();
        std::apply([&](const auto&... items) { (out.push_back(corvane::to_value(items)), ...); }, t);
    }
};

template <class Rep, class Period>
struct value_converter<std::chrono::duration<Rep, Period>> {
    static void to_value(Value& out, std::chrono::duration<Rep, Period> d) {
        out = detail::format_hours_minutes(detail::to_micros(d));
    }
};

template <>
struct value_converter<std::chrono::year_month_day> {
    static void to_value(Value& out, const std::chrono::year_month_day& d) {
        out = detail::format_date(static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                                  static_cast<unsigned>(d.day()));
    }
};

template <class Duration>
struct value_converter<std::chrono::hh_mm_ss<Duration>> {
    static void to_value(Value& out, const std::chrono::hh_mm_ss<Duration>& t) {
        // to_duration carries the sign, so minus 1:30:00 gives -5400000000; the sign is written as
        // text and the formatter gets the magnitude.
        auto micros = detail::to_micros(t.to_duration());
        out = (t.is_negative() ? "-" : "") + detail::format_time_of_day(micros < 0 ? -micros : micros);
    }
};

template <class Clock, class Duration>
struct value_converter<std::chrono::time_point<Clock, Duration>,
                       std::enable_if_t<std::is_same_v<Clock, std::chrono::system_clock> ||
                                        std::is_same_v<Clock, std::chrono::local_t>>> {
    static void to_value(Value& out, const std::chrono::time_point<Clock, Duration>& tp) {
        // floor keeps moments before 1970 on the right day: one microsecond before the epoch gives
        // 1969-12-31 and leaves 86399999999 microseconds as the time of day.
        auto day = std::chrono::floor<std::chrono::days>(tp);
        std::chrono::year_month_day ymd{std::chrono::sys_days{day.time_since_epoch()}};
        std::string text = detail::format_date(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                               static_cast<unsigned>(ymd.day()));
        text += 'T';
        text += detail::format_time_of_day(detail::to_micros(tp - day));
        // system_clock counts in UTC, so its text carries an offset; a local time has no known
        // zone and gets none.
        if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) text += "+00:00";
        out = std::move(text);
    }
};

}  // namespace corvane
