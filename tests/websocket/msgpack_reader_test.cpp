/*
 * Checks that MessagePack bytes decode into the expected Value, with map members in wire order,
 * and that malformed or too deeply nested input throws MsgpackDecodeError. The later tests use
 * that general reader as the reference for read_plain_call, which must either yield the same parts
 * or return nothing. The last test builds one message in JSON and in MessagePack side by side and
 * holds four readers to the result of Value::parse. Many inputs are written out byte by byte, so
 * editing one usually means adjusting its count or length prefix too.
 */
#include "websocket/codec/msgpack_reader.hpp"

#include "util/json_reader.hpp"
#include "util/map_builder.hpp"
#include "websocket/codec/json_call_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

// The literals here are split after a hex escape wherever the next character is itself a hex
// digit: "\xa1b" would be read as one escape. The s suffix keeps the full length, so a zero byte
// does not end the string.
TEST(MsgpackReader, ReadsMapsInTheirOrderWithStrTextAndBinBytes) {
    // {"b": "x", "a": bin 01 02, "c": [nil, true, -1]}
    const std::string bytes = "\x83\xa1" "b\xa1x\xa1" "a\xc4\x02\x01\x02\xa1" "c\x93\xc0\xc3\xff"s;
    const Value v = read_msgpack(bytes);
    std::vector<std::string> keys;
    for (const auto& [k, item] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(v["b"], "x");
    ASSERT_TRUE(v["a"].is_binary());
    EXPECT_EQ(v["a"].get_binary(), Bytes({1, 2}));
    // A bin carries no type byte, and this is what tells it from an ext, whose type is kept as the
    // subtype.
    EXPECT_FALSE(v["a"].get_binary().has_subtype());
    EXPECT_EQ(v["c"], Value::parse("[null, true, -1]"));
}

TEST(MsgpackReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
    // The header 0x83 counts three entries, a=1, b=2, a=3, but the result has two members: the
    // second a overwrites the 1 in place.
    const Value v = read_msgpack("\x83\xa1" "a\x01\xa1" "b\x02\xa1" "a\x03"s);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.begin().key(), "a");
    EXPECT_EQ(v["a"], 3);
    EXPECT_EQ(v["b"], 2);
}

TEST(MsgpackReader, ExtBecomesBytesWithTheExtTypeAsSubtype) {
    const Value fixext = read_msgpack("\xd4\x05\x2a"s);
    ASSERT_TRUE(fixext.is_binary());
    EXPECT_EQ(fixext.get_binary(), Bytes({0x2a}, 5));
    EXPECT_EQ(fixext.get_binary().subtype(), 5u);
    // Timestamps (ext type -1) arrive as their raw payload.
    const Value ts = read_msgpack("\xd6\xff\x00\x00\x00\x01"s);
    // Narrowing to a signed byte makes the check hold whether the type byte 0xff is kept as 255 or
    // sign-extended.
    EXPECT_EQ(static_cast<std::int8_t>(ts.get_binary().subtype()), -1);
    EXPECT_EQ(ts.get_binary(), Bytes({0, 0, 0, 1}, ts.get_binary().subtype()));
}

TEST(MsgpackReader, ReadsFloat32AsDouble) {
    // The four bytes after 0xca are big-endian, and 0x3f000000 is exactly 0.5, so the comparison
    // needs no tolerance.
    EXPECT_EQ(read_msgpack("\xca\x3f\x00\x00\x00"s), 0.5);
    EXPECT_TRUE(read_msgpack("\xca\x3f\x00\x00\x00"s).is_number_float());
}

TEST(MsgpackReader, RefusesMalformedInput) {
    struct Case {
        const char* why;
        std::string bytes;
    };
    // The truncated entries promise more than they hold: 0xa5 announces five characters and three
    // follow. The two with a count of 0xffffffff must be refused although next to nothing follows
    // the header. In the UTF-8 entries the str length is right and only the content is bad: 0x28
    // cannot continue 0xc3, and ed a0 80 would encode U+D800.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"reserved byte 0xc1", "\xc1"s},
        {"truncated uint32", "\xce\x00\x01"s},
        {"truncated str", "\xa5hel"s},
        {"truncated str8 length", "\xd9"s},
        {"truncated bin", "\xc4\x05\x01"s},
        {"truncated ext", "\xd7\x01\x00"s},
        {"truncated float64", "\xcb\x3f\xf0"s},
        {"array promising more items than bytes", "\xdd\xff\xff\xff\xff\x01"s},
        {"map promising more entries than bytes", "\xdf\xff\xff\xff\xff\xa1" "a"s},
        {"map missing its last value", "\x82\xa1" "a\x01\xa1" "b"s},
        {"trailing bytes", "\x01\x02"s},
        {"trailing bytes after a map", "\x80\xc0"s},
        {"integer map key", "\x81\x01\x02"s},
        {"bin map key", "\x81\xc4\x01" "a\x02"s},
        {"nil map key", "\x81\xc0\x02"s},
        {"invalid UTF-8 in str", "\xa2\xc3\x28"s},
        {"surrogate in str", "\xa3\xed\xa0\x80"s},
        {"overlong form in str", "\xa2\xc0\x80"s},
        {"invalid UTF-8 in a map key", "\x81\xa1\xff\x01"s},
    };
    for (const auto& c : cases) EXPECT_THROW(read_msgpack(c.bytes), MsgpackDecodeError) << c.why;
}

TEST(MsgpackReader, RefusesNestingBeyondTheLimit) {
    const std::string deep(1'000'000, '\x91');  // [[[[...: a million levels, and no end
    EXPECT_THROW(read_msgpack(deep), MsgpackDecodeError);
    const std::string deep_maps = [] {
        std::string s;
        // Each round opens a one-entry map under the key k, and the final nil closes the innermost
        // one. The message is therefore complete, and its depth is the only ground for refusing
        // it.
        for (int i = 0; i < 100'000; ++i) s += "\x81\xa1k";
        return s + "\xc0";
    }();
    EXPECT_THROW(read_msgpack(deep_maps), MsgpackDecodeError);

    // At the limit itself the value is read.
    std::string at_limit(max_nesting_depth, '\x91');
    // Turning the last one-item array into an empty one completes the message, with exactly
    // max_nesting_depth arrays inside one another.
    at_limit[max_nesting_depth - 1] = '\x90';
    EXPECT_NO_THROW(read_msgpack(at_limit));
    std::string past_limit(max_nesting_depth + 1, '\x91');
    // Well-formed like the one before but one level deeper, so the pair pins the limit from both
    // sides.
    past_limit[max_nesting_depth] = '\x90';
    EXPECT_THROW(read_msgpack(past_limit), MsgpackDecodeError);
}

TEST(MsgpackReader, DecodeErrorsAreValueErrors) {
    try {
        read_msgpack("\xc1"s);
        FAIL() << "no error";
    } catch (const DecodeError& e) {
        // Caught through the base class, the error still reports the name of its derived type.
        EXPECT_STREQ(e.kind(), "MsgpackDecodeError");
    }
}

TEST(PlainCallReader, TakesPlainCallsAndLeavesEveryOtherMessageToTheGeneralWay) {
    struct Case {
        const char* why;
        std::string bytes;
        bool plain;
    };
    auto packed = [](const char* json) { return pack_msgpack(Value::parse(json)); };
    // The mere presence of isBinary in args rules a call out, whatever its value. In the last two
    // entries funcName appears once as text and once as the number 5, and either order is refused,
    // even when the text comes last.
    const std::vector<Case> cases = {
        {"a call", packed(R"({"funcName":"A.f","args":{"x":1},"callId":7})"), true},
        {"all its parts, and others passed over",
         packed(R"({"x":[1,{"y":2}],"funcName":"A.f","session_id":"s","funcNameAttachment":"t","args":{},"callId":"c"})"),
         true},
        {"a false isBinary is still an upload question", packed(R"({"funcName":"A.f","args":{"isBinary":false}})"), false},
        {"an upload", packed(R"({"funcName":"A.f","args":{"isBinary":true}})"), false},
        {"a stream cancel", packed(R"({"funcName":"A.f","args":{},"stream_cancel":true})"), false},
        {"no args", packed(R"({"funcName":"A.f","return":1})"), false},
        {"args not a map", packed(R"({"funcName":"A.f","args":[1]})"), false},
        {"no name", packed(R"({"args":{}})"), false},
        {"a name that is not text", packed(R"({"funcName":5,"args":{}})"), false},
        {"not a map", packed(R"([1,2])"), false},
        {"trailing bytes", packed(R"({"funcName":"A.f","args":{}})") + "\xc0"s, false},
        {"truncated", packed(R"({"funcName":"A.f","args":{}})").substr(0, 10), false},
        {"a repeated name whose last is not text", "\x83\xa8" "funcName\xa1" "f\xa4" "args\x80\xa8" "funcName\x05"s, false},
        {"a repeated name whose last is text", "\x83\xa8" "funcName\x05\xa4" "args\x80\xa8" "funcName\xa1" "f"s, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        const auto call = read_plain_call(tc.bytes);
        ASSERT_EQ(call.has_value(), tc.plain);
        // Some of the refused messages are ones read_msgpack throws on, such as those with
        // trailing bytes, so the comparison below is for accepted calls only.
        if (!call) continue;
        // The parts are what the general reader finds in the same message.
        const Value whole = read_msgpack(tc.bytes);
        EXPECT_EQ(call->funcName, whole.at("funcName"));
        EXPECT_EQ(call->args, whole.at("args"));
        // The null default means that a part absent from the message must be null in the call as
        // well.
        EXPECT_EQ(call->callId, whole.value("callId", Value()));
        EXPECT_EQ(call->session_id, whole.value("session_id", Value()));
        EXPECT_EQ(call->funcNameAttachment, whole.value("funcNameAttachment", Value()));
    }
}

// Unlike the refused repeats above, both names here are text, so the message stays a plain call.
TEST(PlainCallReader, ARepeatedMemberTakesItsLastValue) {
    // {"funcName": "a", "args": {}, "funcName": "b", "callId": 1, "callId": 2}
    const auto call = read_plain_call("\x85\xa8" "funcName\xa1" "a\xa4" "args\x80\xa8" "funcName\xa1" "b\xa6" "callId\x01\xa6" "callId\x02"s);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->funcName, "b");
    EXPECT_EQ(call->callId, 2);
}

// Maps below, at and past the size where the readers start indexing their keys, with keys
// repeated before, across and after it: every reader, in both formats, builds what nlohmann's
// own parser builds from the same members (a repeated key in its first place with its last value).
TEST(MapReaders, WideMapsWithRepeatedKeysReadAsNlohmannReadsThem) {
    // The cases are sized from the reader's own threshold, so they move with it if it changes.
    const int at = static_cast<int>(MapBuilder::indexed_from);
    // Half-open range: keys(0, 3) gives 0, 1, 2. It needs from <= to, as a negative difference
    // would become a huge size.
    auto keys = [](int from, int to) {
        std::vector<int> k(static_cast<std::size_t>(to - from));
        std::iota(k.begin(), k.end(), from);
        return k;
    };
    auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* why;
        std::vector<int> keys;  // the members' keys in the message's order
    };
    const std::vector<Case> cases = {
        {"just below", keys(0, at - 1)},
        {"at", keys(0, at)},
        {"just above", keys(0, at + 1)},
        {"well above", keys(0, 5 * at)},
        {"the first key again at the end", join(keys(0, 3 * at), {0})},
        {"the last unindexed and first indexed keys again", join(keys(0, at + 1), {at - 1, at, at - 1})},
        {"repeats before, across and after", join(join(keys(0, 10), {3, 3}), join(keys(10, 2 * at), {3, 2 * at - 1, 20}))},
        {"keys on both sides of the index again, latest first", join(keys(0, 2 * at), {2 * at - 1, 40, 33, 31, 30, 1, 0})},
        {"many members over fewer keys than the index needs", join(join(keys(0, at - 2), keys(0, at - 2)), keys(0, at - 2))},
        {"one key many times", std::vector<int>(3 * at, 7)},
    };
    // Writes the str8 form for any length; the length takes one byte, so a string may have at most
    // 255 characters.
    auto str = [](const std::string& s) { return "\xd9"s + static_cast<char>(s.size()) + s; };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // Each member's value is its place in the message; some are containers with a
        // repeated key of their own.
        std::string json = "{", msgpack = "\xdf"s;
        const auto n = static_cast<std::uint32_t>(tc.keys.size());
        // The map32 count is big-endian: 40 members give 00 00 00 28.
        for (int shift = 24; shift >= 0; shift -= 8) msgpack += static_cast<char>(n >> shift);
        for (std::size_t i = 0; i < tc.keys.size(); ++i) {
            const std::string key = "key" + std::to_string(tc.keys[i]);
            // Written as a single uint8 byte, so a case may have at most 256 members; beyond that
            // the MessagePack value would wrap while the JSON one would not. The widest case has 5
            // * at.
            const auto place = static_cast<char>(i);
            json += (i ? ",\"" : "\"") + key + "\":";
            msgpack += str(key);
            // Every tenth member is a small map repeating x. At i = 9 it is
            // {"x":9,"y":[],"x":[9]}, which must read as {"x":[9],"y":[]}.
            if (i % 10 == 9) {
                json += "{\"x\":" + std::to_string(i) + ",\"y\":[],\"x\":[" + std::to_string(i) + "]}";
                msgpack += "\x83"s + str("x") + "\xcc"s + place + str("y") + "\x90"s + str("x") + "\x91\xcc"s + place;
            } else {
                json += std::to_string(i);
                msgpack += "\xcc"s + place;
            }
        }
        json += "}";
        const Value expected = Value::parse(json);
        // Comparing the dumped text makes a difference in member order fail as well as one in
        // values.
        EXPECT_EQ(read_json(json).dump(), expected.dump());
        EXPECT_EQ(read_msgpack(msgpack).dump(), expected.dump());

        // The same map now goes in as the args of a call, so the plain call readers have to handle
        // wide maps and repeats the same way.
        const auto json_call = read_plain_json_call(R"({"funcName":"A.f","args":)" + json + "}");
        ASSERT_TRUE(json_call);
        EXPECT_EQ(json_call->args.dump(), expected.dump());
        // A MessagePack value carries its own length, so the finished map can be embedded
        // unchanged as the second of the two entries.
        const auto msgpack_call = read_plain_call("\x82"s + str("funcName") + str("A.f") + str("args") + msgpack);
        ASSERT_TRUE(msgpack_call);
        EXPECT_EQ(msgpack_call->args.dump(), expected.dump());
    }
}

}  // namespace
}  // namespace corvane::detail
