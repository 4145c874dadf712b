// Any bytes: the MessagePack reader either refuses them with a DecodeError or gives a value
// that packs and reads back to the same value (compared as packed bytes, so NaN compares).
// What the plain-call reader takes reads as a plain call with the same parts (it may leave
// one to the general reader, as it does a call with a repeated name).
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <cstdint>
#include <optional>
#include <cstdlib>
#include <string_view>

namespace {

using corvane::Value;

bool same(const Value& a, const Value& b) { return corvane::detail::pack_msgpack(a) == corvane::detail::pack_msgpack(b); }

bool is_plain_call(const Value& v) {
    if (!v.is_object() || v.contains("stream_cancel")) return false;
    auto name = v.find("funcName"), args = v.find("args");
    return name != v.end() && name->is_string() && args != v.end() && args->is_object() && !args->contains("isBinary");
}

void check_plain_call(std::string_view bytes, const std::optional<Value>& whole) {
    const auto call = corvane::detail::read_plain_call(bytes);
    if (!call) return;
    if (!whole || !is_plain_call(*whole)) std::abort();
    if (call->funcName != whole->at("funcName") || !same(call->args, whole->at("args")) ||
        !same(call->callId, whole->value("callId", Value())) ||
        !same(call->session_id, whole->value("session_id", Value())) ||
        !same(call->funcNameAttachment, whole->value("funcNameAttachment", Value())))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Value first;
    try {
        first = detail::read_msgpack(bytes);
    } catch (const DecodeError&) {
        check_plain_call(bytes, std::nullopt);
        return 0;
    }
    check_plain_call(bytes, first);
    const std::string packed = detail::pack_msgpack(first);
    const Value second = detail::read_msgpack(packed);
    if (detail::pack_msgpack(second) != packed) std::abort();
    return 0;
}
