#pragma once
/// \file
/// Conversion of C++ values to `corvane::Value`, the form every reply is packed from.
///
/// `corvane::to_value(x)` converts, in this order of preference:
///  - through `corvane::value_converter<T>::to_value(Value&, const T&)` when specialised
///    (use it for types you cannot edit);
///  - through a `to_value(Value&, const T&)` function found beside `T` (argument-dependent
///    lookup), the way nlohmann's `to_json` works:
///        namespace shop { void to_value(corvane::Value& v, const Price& p) { v = p.cents / 100.0; } }
///  - through nlohmann's own `to_json` conversions.
///
/// corvane's own conversions: numbers, text, truth values, `std::optional` (empty is none),
/// sequences and `std::valarray` to (nested) lists, maps with text keys to maps (`OrderedMap`
/// in insertion order), pairs and
/// tuples to lists, `std::variant` to its held value; `std::chrono` dates to "YYYY-MM-DD",
/// times of day to "HH:MM:SS" (with ".ffffff" when there is a fraction), time points to
/// "YYYY-MM-DDTHH:MM:SS[.ffffff]" ("+00:00" appended for system-clock time points), durations
/// to "HH:MM" (whole days counted into the hours, seconds dropped); `Decimal` to the nearest
/// double; `Bytes` to a byte string; a `ByteText` (`std::vector<std::byte>`) to true for the
/// single byte 0x01, false for 0x00 and its Base64 text otherwise. A `std::any` is converted
/// by the type it holds at run time, and one no rule converts raises `TypeError`
/// "Object of type ... with value of ... is not JSON serializable".
///
/// A type with no conversion does not compile.

#include <corvane/value.hpp>

#include <any>
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <valarray>
#include <variant>
#include <vector>

namespace corvane {

/// A decimal number kept as its text ("1.10"); converted to the nearest double.
class Decimal {
public:
    explicit Decimal(std::string text);
    const std::string& text() const noexcept { return text_; }
    double to_double() const;

private:
    std::string text_;
};

/// Bytes that are sent as text: see the file comment.
using ByteText = std::vector<std::byte>;

/// A map with text keys that keeps its keys in insertion order, as maps on the wire do
/// (`std::map` sorts them). Use it where the order of a result's keys matters.
template <class V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

/// Specialise for types you cannot edit: `static void to_value(Value&, const T&)`.
template <class T, class Enable = void>
struct value_converter;

template <class T>
Value to_value(const T& x);

void to_value(Value& out, const Decimal& d);

}  // namespace corvane

#include <corvane/impl/convert.hpp>
