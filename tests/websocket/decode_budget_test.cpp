// The budget every reader of incoming messages charges while it decodes: a message of a
// million empty containers is refused, one large text or byte string of 16 MiB is not.
#include "util/json_reader.hpp"
#include "websocket/codec/json_call_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"

#include <corvane/errors.hpp>
#include <corvane/protocol.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

constexpr std::size_t million = 1000 * 1000;

std::size_t default_budget() { return WebSocketRPCServerProtocol()._max_decoded_size; }

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// {"funcName": "Nope.x", "callId": 1, "args": {"a": <value>}} as MessagePack.
std::string msgpack_call(const std::string& value) {
    return "\x83\xa8" "funcName\xa6" "Nope.x\xa6" "callId\x01\xa4" "args\x81\xa1" "a"s + value;
}

std::string json_call(const std::string& value) {
    return R"({"funcName":"Nope.x","callId":1,"args":{"a":)" + value + "}}";
}

// `count` copies of `item` in a JSON array.
std::string json_array_of(std::size_t count, const std::string& item) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]";
}

struct Reader {
    const char* name;
    std::function<void(const std::string&, std::size_t budget)> read;
    bool json;
};

const Reader readers[] = {
    {"read_plain_call", [](const std::string& m, std::size_t b) { (void)read_plain_call(m, b); }, false},
    {"read_msgpack", [](const std::string& m, std::size_t b) { (void)read_msgpack(m, b); }, false},
    {"read_plain_json_call", [](const std::string& m, std::size_t b) { (void)read_plain_json_call(m, b); }, true},
    {"read_json", [](const std::string& m, std::size_t b) { (void)read_json(m, b); }, true},
};

TEST(DecodeBudget, EveryReaderRefusesMillionsOfEmptyContainersAsUndecodable) {
    struct Bomb {
        const char* what;
        std::string msgpack, json;
    };
    const Bomb bombs[] = {
        {"arrays", "\xdd"s + be32(million) + std::string(million, '\x90'), json_array_of(million, "[]")},
        {"maps", "\xdd"s + be32(million) + std::string(million, '\x80'), json_array_of(million, "{}")},
        {"nulls", "\xdd"s + be32(4 * million) + std::string(4 * million, '\xc0'), json_array_of(4 * million, "null")},
    };
    for (const auto& bomb : bombs) {
        for (const auto& reader : readers) {
            const std::string value = reader.json ? bomb.json : bomb.msgpack;
            const std::string message = reader.json ? json_call(value) : msgpack_call(value);
            SCOPED_TRACE(std::string(reader.name) + " of " + bomb.what);
            try {
                reader.read(message, default_budget());
                ADD_FAILURE() << "read";
            } catch (const DecodeError& e) {
                EXPECT_EQ(std::string(e.kind()), reader.json ? "JSONDecodeError" : "MsgpackDecodeError");
                EXPECT_NE(std::string(e.what()).find("more than"), std::string::npos) << e.what();
            }
            // Without a budget the same message reads (and so was refused for its budget).
            EXPECT_NO_THROW(reader.read(message, unlimited_decode));
        }
    }
}

TEST(DecodeBudget, TheDefaultTakesA16MiBTextOrByteStringAndEveryOrdinaryCall) {
    const std::size_t n = 16 * 1024 * 1024;
    const std::string text(n, 'x');
    const std::string large[] = {
        msgpack_call("\xc6"s + be32(n) + text),  // bin 32
        msgpack_call("\xdb"s + be32(n) + text),  // str 32
        msgpack_call("\xc9"s + be32(n) + "\x05" + text),  // ext 32
    };
    for (const auto& message : large) {
        EXPECT_TRUE(read_plain_call(message, default_budget()));
        const Value a = read_msgpack(message, default_budget())["args"]["a"];
        EXPECT_EQ(a.is_string() ? a.get_ref<const std::string&>().size() : a.get_binary().size(), n);
    }
    const std::string json = json_call('"' + text + '"');
    EXPECT_TRUE(read_plain_json_call(json, default_budget()));
    EXPECT_EQ(read_json(json, default_budget())["args"]["a"].get_ref<const std::string&>().size(), n);
    // A call of every kind of value, nested as deep as the readers allow.
    const std::string deep = std::string(200, '[') + R"({"k":[1,-2,3.5,true,null,"s"]})" + std::string(200, ']');
    EXPECT_NO_THROW(read_json(json_call(deep), default_budget()));
    EXPECT_TRUE(read_plain_json_call(json_call(json_array_of(100 * 1000, "[1,2]")), default_budget()));
}

}  // namespace
}  // namespace corvane::detail
