#pragma once
// Taking a value apart where the call path drops it.

#include <corvane/value.hpp>

namespace corvane::detail {

/// Empties the lists and maps of `v`, deepest first, so that destroying it frees them in place.
/// The value's own destructor flattens any non-empty list or map onto a heap-allocated stack
/// first (it must survive any depth); the small values of one call, emptied here, skip that
/// allocation. Deeper than `depth_limit` levels the rest is left to the destructor.
inline void release_value(Value& v, int depth_limit = 8) {
    if (depth_limit == 0) return;
    if (v.is_object()) {
        auto& members = v.get_ref<Value::object_t&>();
        for (auto& member : members) release_value(member.second, depth_limit - 1);
        members.clear();
    } else if (v.is_array()) {
        auto& items = v.get_ref<Value::array_t&>();
        for (auto& item : items) release_value(item, depth_limit - 1);
        items.clear();
    }
}

}  // namespace corvane::detail
