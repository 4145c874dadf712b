#pragma once
/// \file
/// Statement parameters: every value reaches MySQL bound to a placeholder, never spliced in.

#include <corvane/dbtidy/date_time.hpp>
#include <corvane/value.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::dbtidy {

/// One value bound to one "%s" placeholder: NULL, a truth value, an integer, a double, text,
/// bytes or a date-time.
class Param {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                                 std::string, Bytes, DateTime>;

    Param(std::nullptr_t = nullptr) : v_(nullptr) {}
    Param(bool b) : v_(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Param(T i) : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Param(T i) : v_(static_cast<std::uint64_t>(i)) {}
    Param(double d) : v_(d) {}
    Param(std::string s) : v_(std::move(s)) {}
    Param(std::string_view s) : v_(std::string(s)) {}
    Param(const char* s) : v_(std::string(s)) {}
    Param(Bytes b) : v_(std::move(b)) {}
    Param(DateTime t) : v_(t) {}
    /// An empty optional is NULL.
    template <class T>
    Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param(nullptr)) {}
    /// A scalar value; a list or map is refused with `TypeError`.
    Param(const Value& v);

    const Storage& storage() const noexcept { return v_; }
    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }

private:
    Storage v_;
};

/// The values of one statement, in placeholder order.
using Params = std::vector<Param>;

/// Equality filters of a search, in order: each adds "`column` = value", joined with AND.
using Filters = std::vector<std::pair<std::string, Param>>;

}  // namespace corvane::dbtidy
