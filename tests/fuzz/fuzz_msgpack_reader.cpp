// Any bytes: the MessagePack reader either refuses them with a DecodeError or gives a value
// that packs and reads back to the same value (compared as packed bytes, so NaN compares).
// What the plain-call reader takes reads as a plain call with the same parts.
#include "plain_call_check.hpp"
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Value first;
    try {
        first = detail::read_msgpack(bytes);
    } catch (const DecodeError&) {
        fuzz::check_plain_call(detail::read_plain_call(bytes), std::nullopt);
        return 0;
    }
    fuzz::check_plain_call(detail::read_plain_call(bytes), first);
    const std::string packed = detail::pack_msgpack(first);
    const Value second = detail::read_msgpack(packed);
    if (detail::pack_msgpack(second) != packed) std::abort();
    return 0;
}
