#pragma once
// Reading one named argument of a call into the C++ type of its parameter.
//
// Order of preference for a type `T`:
//  - `corvane::value_converter<T>::from_value(const Value&, T&)` when specialised;
//  - a `from_value(const Value&, T&)` found beside `T` (argument-dependent lookup);
//  - corvane's own readers below (numbers, text, truth values, byte strings, `Value`,
//    `Decimal`, `std::optional`, lists, maps with text keys);
//  - nlohmann's `get<T>()` (and so any `from_json` the application wrote).
// A value of the wrong kind raises TypeError "f() argument 'x' must be int, not str".

#include <corvane/convert.hpp>
#include <corvane/errors.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::detail {

/// Where in an argument a value is being read: the argument itself, or an item or entry
/// nested in it. Only rendered as text when reading fails.
struct ArgSite {
    std::string_view func;
    std::string_view name;
    const ArgSite* parent = nullptr;
    std::size_t index = 0;
    std::string_view key;
    bool is_key = false;
    /// The value may also be none (an optional parameter), as the error text says.
    bool nullable = false;

    ArgSite item(std::size_t i) const { return ArgSite{func, name, this, i, {}, false}; }
    ArgSite entry(std::string_view k) const { return ArgSite{func, name, this, 0, k, true}; }
    /// "x", "x[2]", "x['key']".
    std::string path() const;
};

/// The kind of a value as a user of the dynamic-language client reads it: "int", "str"...
const char* value_kind(const Value& v);
/// The readable name of a C++ type.
std::string cpp_type_name(const std::type_info& type);

[[noreturn]] void throw_mistyped(const ArgSite& site, const std::string& expected, const Value& got);
[[noreturn]] void throw_out_of_range(const ArgSite& site, const std::string& expected, const Value& got);
[[noreturn]] void throw_unreadable(const ArgSite& site, const std::string& expected, const Value& got,
                                   const std::exception& reason);

template <class T>
concept has_from_value_converter = requires(const Value& v, T& x) { value_converter<T>::from_value(v, x); };

void from_value();  // keeps unqualified lookup inside this namespace; user overloads come by ADL

template <class T>
concept has_adl_from_value = requires(const Value& v, T& x) { from_value(v, x); };

template <class T, class Enable = void>
struct argument_reader;

template <class T>
T read_argument(const Value& v, const ArgSite& site);

template <class T>
std::string expected_name() {
    if constexpr (has_from_value_converter<T> || has_adl_from_value<T>) return cpp_type_name(typeid(T));
    else return argument_reader<T>::expected();
}

// nlohmann's own conversions: whatever `get<T>()` can read.
template <class T, class Enable>
struct argument_reader {
    static std::string expected() { return cpp_type_name(typeid(T)); }
    static T read(const Value& v, const ArgSite& site) {
        try {
            return v.get<T>();
        } catch (const nlohmann::json::exception& e) {
            throw_unreadable(site, expected(), v, e);
        }
    }
};

template <>
struct argument_reader<Value> {
    static std::string expected() { return "any"; }
    static Value read(const Value& v, const ArgSite&) { return v; }
};

template <>
struct argument_reader<bool> {
    static std::string expected() { return "bool"; }
    static bool read(const Value& v, const ArgSite& site) {
        if (!v.is_boolean()) throw_mistyped(site, expected(), v);
        return v.get<bool>();
    }
};

template <class T>
struct argument_reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expected() { return "int"; }
    static T read(const Value& v, const ArgSite& site) {
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (!std::in_range<T>(n)) throw_out_of_range(site, cpp_type_name(typeid(T)), v);
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if (!std::in_range<T>(n)) throw_out_of_range(site, cpp_type_name(typeid(T)), v);
            return static_cast<T>(n);
        }
        throw_mistyped(site, expected(), v);
    }
};

template <class T>
struct argument_reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string expected() { return "float"; }
    static T read(const Value& v, const ArgSite& site) {
        if (!v.is_number()) throw_mistyped(site, expected(), v);
        return v.get<T>();
    }
};

template <>
struct argument_reader<std::string> {
    static std::string expected() { return "str"; }
    static std::string read(const Value& v, const ArgSite& site) {
        if (!v.is_string()) throw_mistyped(site, expected(), v);
        return v.get_ref<const std::string&>();
    }
};

/// A view of the argument's text; valid while the call runs.
template <>
struct argument_reader<std::string_view> {
    static std::string expected() { return "str"; }
    static std::string_view read(const Value& v, const ArgSite& site) {
        if (!v.is_string()) throw_mistyped(site, expected(), v);
        return v.get_ref<const std::string&>();
    }
};

template <>
struct argument_reader<Decimal> {
    static std::string expected() { return "decimal"; }
    static Decimal read(const Value& v, const ArgSite& site) {
        if (v.is_string()) return Decimal(v.get<std::string>());
        if (v.is_number()) return Decimal(v.dump());
        throw_mistyped(site, expected(), v);
    }
};

/// A byte string, such as an uploaded blob.
template <>
struct argument_reader<Bytes> {
    static std::string expected() { return "bytes"; }
    static const Bytes& view(const Value& v, const ArgSite& site) {
        if (!v.is_binary()) throw_mistyped(site, expected(), v);
        return v.get_binary();
    }
    static Bytes read(const Value& v, const ArgSite& site) { return view(v, site); }
};

template <>
struct argument_reader<std::vector<std::uint8_t>> {
    static std::string expected() { return "bytes"; }
    static std::vector<std::uint8_t> read(const Value& v, const ArgSite& site) {
        return argument_reader<Bytes>::view(v, site);
    }
};

/// A view of a byte string; valid while the call runs.
template <>
struct argument_reader<std::span<const std::uint8_t>> {
    static std::string expected() { return "bytes"; }
    static std::span<const std::uint8_t> read(const Value& v, const ArgSite& site) {
        return argument_reader<Bytes>::view(v, site);
    }
};

template <class T>
struct argument_reader<std::optional<T>> {
    static std::string expected() { return expected_name<T>() + " or None"; }
    static std::optional<T> read(const Value& v, const ArgSite& site) {
        if (v.is_null()) return std::nullopt;
        ArgSite or_none = site;
        or_none.nullable = true;
        return read_argument<T>(v, or_none);
    }
};

template <class T, class A>
struct argument_reader<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static std::string expected() { return "list[" + expected_name<T>() + "]"; }
    static std::vector<T, A> read(const Value& v, const ArgSite& site) {
        if (!v.is_array()) throw_mistyped(site, expected(), v);
        std::vector<T, A> out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& item : v) out.push_back(read_argument<T>(item, site.item(i++)));
        return out;
    }
};

template <class Map>
struct map_argument_reader {
    using Item = typename Map::mapped_type;
    static std::string expected() { return "dict[str, " + expected_name<Item>() + "]"; }
    static Map read(const Value& v, const ArgSite& site) {
        if (!v.is_object()) throw_mistyped(site, expected(), v);
        Map out;
        for (const auto& [k, item] : v.items()) out.emplace(k, read_argument<Item>(item, site.entry(k)));
        return out;
    }
};

template <class T, class C, class A>
struct argument_reader<std::map<std::string, T, C, A>> : map_argument_reader<std::map<std::string, T, C, A>> {};

template <class T, class H, class E, class A>
struct argument_reader<std::unordered_map<std::string, T, H, E, A>>
    : map_argument_reader<std::unordered_map<std::string, T, H, E, A>> {};

template <class T>
T read_argument(const Value& v, const ArgSite& site) {
    if constexpr (has_from_value_converter<T> || has_adl_from_value<T>) {
        T out{};
        try {
            if constexpr (has_from_value_converter<T>) value_converter<T>::from_value(v, out);
            else from_value(v, out);
        } catch (const nlohmann::json::exception& e) {
            throw_unreadable(site, expected_name<T>(), v, e);
        }
        return out;
    } else {
        return argument_reader<T>::read(v, site);
    }
}

}  // namespace corvane::detail
