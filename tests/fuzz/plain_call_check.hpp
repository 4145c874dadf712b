#pragma once
// What a plain-call reader takes reads, through the general reader, as a plain call with the
// same parts (compared as packed bytes, so NaN compares, and by their types). A reader may leave a plain call to
// the general reader, as it does one with a repeated name.

#include "websocket/call_record.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/value.hpp>

#include <cstdlib>
#include <optional>

namespace corvane::fuzz {

// Of the same types all the way down: packed, a non-negative signed integer and an unsigned
// one look alike.
inline bool same_types(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end(); ++i, ++j)
            if (!same_types(*i, *j)) return false;
    } else if (a.is_array()) {
        for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
            if (!same_types(a[k], b[k])) return false;
    }
    return true;
}

inline bool same(const Value& a, const Value& b) {
    return same_types(a, b) && detail::pack_msgpack(a) == detail::pack_msgpack(b);
}

inline bool is_plain_call(const Value& v) {
    if (!v.is_object() || v.contains("stream_cancel")) return false;
    auto name = v.find("funcName"), args = v.find("args");
    return name != v.end() && name->is_string() && args != v.end() && args->is_object() && !args->contains("isBinary");
}

/// `whole`: what the general reader gave for the same input; nothing when it refused it.
inline void check_plain_call(const std::optional<detail::CallRecord>& call, const std::optional<Value>& whole) {
    if (!call) return;
    if (!whole || !is_plain_call(*whole)) std::abort();
    if (call->funcName != whole->at("funcName") || !same(call->args, whole->at("args")) ||
        !same(call->callId, whole->value("callId", Value())) ||
        !same(call->session_id, whole->value("session_id", Value())) ||
        !same(call->funcNameAttachment, whole->value("funcNameAttachment", Value())))
        std::abort();
}

}  // namespace corvane::fuzz
