#pragma once

#include <corvane/value.hpp>

#include <string_view>

namespace corvane::detail {

/// Reads a legacy pickle stream (protocols 0 to 5) that holds plain data only: none, truth
/// values, integers up to 64 bits, doubles, text, bytes, lists, tuples (as lists) and maps
/// whose keys are text, numbers, truth values or none (written as their JSON text). It never
/// runs code: any opcode that would find a class or call something (and sets, persistent ids,
/// out-of-band buffers) is refused with `ValueError`, as is a malformed stream.
Value read_legacy_pickle(std::string_view data);

}  // namespace corvane::detail
