#pragma once
/// \file
/// `corvane::StoreTables::ColumnValue`: one column's value in a table operation.

#include <corvane/dbtidy/param.hpp>

#include <concepts>
#include <type_traits>
#include <utility>

namespace corvane::StoreTables {

/// The value of one column, bound to its placeholder (see `dbtidy::Param`: none, truth values,
/// numbers, text, bytes, date-times, an empty optional as NULL). It has no default, so a row
/// written with designated initializers that leaves a column out does not compile: every
/// column of a write is required.
class ColumnValue {
public:
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, ColumnValue> &&
                 std::constructible_from<dbtidy::Param, T &&>)
    ColumnValue(T&& value) : value_(std::forward<T>(value)) {}

    const dbtidy::Param& param() const noexcept { return value_; }
    operator const dbtidy::Param&() const noexcept { return value_; }

private:
    dbtidy::Param value_;
};

}  // namespace corvane::StoreTables
