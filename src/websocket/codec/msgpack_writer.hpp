#pragma once

#include <corvane/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::detail {

/// Packs one Value as MessagePack and appends it to `out`: maps in insertion order, integers
/// in their narrowest form (unsigned forms for non-negative numbers), floating-point numbers
/// always as 64-bit floats, text as str, byte strings as bin (as ext when they carry a
/// subtype). Throws ValueError for nesting deeper than `max_nesting_depth`; `out` then holds
/// a partial value and must be discarded.
void write_msgpack(const Value& value, std::string& out);

/// The packed bytes of `value`.
std::string pack_msgpack(const Value& value);

/// Packs a map field by field, appending to `out`: the same bytes as a map Value with these
/// fields would pack to, for messages whose keys are known, without building the map.
class MsgpackMapWriter {
public:
    MsgpackMapWriter(std::string& out, std::size_t field_count);
    MsgpackMapWriter& add(std::string_view key, const Value& value);
    MsgpackMapWriter& add(std::string_view key, std::string_view text);

private:
    std::string& out_;
};

}  // namespace corvane::detail
