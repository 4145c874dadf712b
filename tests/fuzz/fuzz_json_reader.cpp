// Any text: the JSON reader either refuses it with a DecodeError or gives a value that packs
// as MessagePack and reads back the same (compared as packed bytes).
#include "util/json_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    Value first;
    try {
        first = detail::read_json({reinterpret_cast<const char*>(data), size});
    } catch (const DecodeError&) {
        return 0;
    }
    const std::string packed = detail::pack_msgpack(first);
    if (detail::pack_msgpack(detail::read_msgpack(packed)) != packed) std::abort();
    return 0;
}
