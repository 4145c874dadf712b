// Any text: the JSON reader either refuses it with a DecodeError or gives the value nlohmann's
// own parser gives, which packs as MessagePack and reads back the same (compared as packed
// bytes). What the plain-call reader takes reads as a plain call with the same parts.
#include "plain_call_check.hpp"
#include "util/json_reader.hpp"
#include "websocket/codec/json_call_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Value first;
    try {
        first = detail::read_json(text);
    } catch (const DecodeError&) {
        fuzz::check_plain_call(detail::read_plain_json_call(text), std::nullopt);
        return 0;
    }
    // What the reader takes, nlohmann's own parser builds the same from.
    if (Value::parse(text).dump() != first.dump()) std::abort();
    fuzz::check_plain_call(detail::read_plain_json_call(text), first);
    const std::string packed = detail::pack_msgpack(first);
    if (detail::pack_msgpack(detail::read_msgpack(packed)) != packed) std::abort();
    return 0;
}
