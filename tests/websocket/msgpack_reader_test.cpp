#include "websocket/codec/msgpack_reader.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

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
    EXPECT_FALSE(v["a"].get_binary().has_subtype());
    EXPECT_EQ(v["c"], Value::parse("[null, true, -1]"));
}

TEST(MsgpackReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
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
    EXPECT_EQ(static_cast<std::int8_t>(ts.get_binary().subtype()), -1);
    EXPECT_EQ(ts.get_binary(), Bytes({0, 0, 0, 1}, ts.get_binary().subtype()));
}

TEST(MsgpackReader, ReadsFloat32AsDouble) {
    EXPECT_EQ(read_msgpack("\xca\x3f\x00\x00\x00"s), 0.5);
    EXPECT_TRUE(read_msgpack("\xca\x3f\x00\x00\x00"s).is_number_float());
}

TEST(MsgpackReader, RefusesMalformedInput) {
    struct Case {
        const char* why;
        std::string bytes;
    };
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
        for (int i = 0; i < 100'000; ++i) s += "\x81\xa1k";
        return s + "\xc0";
    }();
    EXPECT_THROW(read_msgpack(deep_maps), MsgpackDecodeError);

    // At the limit itself the value is read.
    std::string at_limit(max_nesting_depth, '\x91');
    at_limit[max_nesting_depth - 1] = '\x90';
    EXPECT_NO_THROW(read_msgpack(at_limit));
    std::string past_limit(max_nesting_depth + 1, '\x91');
    past_limit[max_nesting_depth] = '\x90';
    EXPECT_THROW(read_msgpack(past_limit), MsgpackDecodeError);
}

TEST(MsgpackReader, DecodeErrorsAreValueErrors) {
    try {
        read_msgpack("\xc1"s);
        FAIL() << "no error";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.kind(), "MsgpackDecodeError");
    }
}

}  // namespace
}  // namespace corvane::detail
