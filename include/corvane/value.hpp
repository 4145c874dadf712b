#pragma once
/// \file
/// The value model: everything that crosses the wire is a `corvane::Value`.

#include <nlohmann/json.hpp>

namespace corvane {

/// A dynamic value: none, truth value, integer, floating-point number, text, byte string,
/// list or map. Maps keep their keys in insertion order, which is the order they are packed in.
using Value = nlohmann::ordered_json;

/// A byte string (packed as MessagePack bin). Moves into a `Value` without a copy:
/// `Value v = Value::binary(std::move(bytes));`
using Bytes = Value::binary_t;

/// The deepest nesting of lists and maps that corvane reads or writes. Deeper input is a
/// decoding failure, never a stack overflow.
inline constexpr int max_nesting_depth = 256;

}  // namespace corvane
