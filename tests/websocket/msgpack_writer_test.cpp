/*
 * Pins the bytes pack_msgpack writes for numbers, text, binary data and containers, mostly as hex
 * text, and reads many of them back with read_msgpack to show that nothing is lost. The cases sit
 * on both sides of the sizes at which the header changes. Further tests compare values that came
 * from JSON with values that came from MessagePack, check the nesting limit, and show that
 * write_msgpack adds to a string that already has content.
 */
#include "websocket/codec/msgpack_writer.hpp"

#include "util/json_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

// The bytes are taken as unsigned so that values from 0x80 up do not give a negative index. There
// are no separators, which lets callers compare a prefix by its length.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

struct IntCase {
    Value value;
    const char* packed;  // hex
};

// The values come in pairs around each change of width. For example, 127 is a single byte while
// 128 needs the header cc, and -32 is a single byte while -33 becomes d0 df.
TEST(MsgpackWriter, IntegersTakeTheirNarrowestFormAndRoundTrip) {
    const std::vector<IntCase> cases = {
        {0, "00"},
        {127, "7f"},
        {128, "cc80"},
        {255, "ccff"},
        {256, "cd0100"},
        {65535, "cdffff"},
        {65536, "ce00010000"},
        {4294967295u, "ceffffffff"},
        {4294967296u, "cf0000000100000000"},
        {std::numeric_limits<std::uint64_t>::max(), "cfffffffffffffffff"},
        {-1, "ff"},
        {-32, "e0"},
        {-33, "d0df"},
        {-128, "d080"},
        {-129, "d1ff7f"},
        {-32768, "d18000"},
        {-32769, "d2ffff7fff"},
        {std::int64_t{-2147483648LL}, "d280000000"},
        {std::int64_t{-2147483649LL}, "d3ffffffff7fffffff"},
        {std::numeric_limits<std::int64_t>::min(), "d38000000000000000"},
        // A non-negative number held as signed packs like its unsigned twin.
        {std::int64_t{200}, "ccc8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const std::string packed = pack_msgpack(c.value);
        EXPECT_EQ(hex(packed), c.packed);
        EXPECT_EQ(read_msgpack(packed), c.value);
        // The same number read from JSON packs the same way.
        EXPECT_EQ(hex(pack_msgpack(read_json(c.value.dump()))), c.packed);
    }
}

TEST(MsgpackWriter, FloatsAreAlways64Bit) {
    const std::vector<double> values = {0.0, -0.0, 0.5, 1.1, -2.5e-300, 3.4028235e38, 1e300,
                                        std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::denorm_min()};
    for (double d : values) {
        SCOPED_TRACE(d);
        const std::string packed = pack_msgpack(d);
        ASSERT_EQ(packed.size(), 9u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0xcb);
        const Value back = read_msgpack(packed);
        ASSERT_TRUE(back.is_number_float());
        // Needed for -0.0, which compares equal to 0.0; the equality check alone would miss a lost
        // sign.
        EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(d));
        EXPECT_EQ(back.get<double>(), d);
    }
    EXPECT_EQ(hex(pack_msgpack(1.1)), "cb3ff199999999999a");
    // NaN is kept out of the list above because it is not equal to itself.
    EXPECT_TRUE(std::isnan(read_msgpack(pack_msgpack(std::nan(""))).get<double>()));
    // A float read as 32 bits goes out as 64 bits.
    EXPECT_EQ(hex(pack_msgpack(read_msgpack("\xca\x3f\x00\x00\x00"s))), "cb3fe0000000000000");
}

// The headers alone are spelled out, since the content can be long. Text of 31 bytes still fits
// the one-byte header bf, while 32 bytes need d9 20. Bytes with a subtype are written as ext: four
// bytes have a fixed-size header, d6 and the type, but three need c7, the length and the type.
TEST(MsgpackWriter, TextIsStrAndBytesAreBin) {
    struct Case {
        Value value;
        std::string prefix;  // hex of the header
    };
    const std::vector<Case> cases = {
        {"", "a0"},
        {std::string(31, 'x'), "bf"},
        {std::string(32, 'x'), "d920"},
        {std::string(255, 'x'), "d9ff"},
        {std::string(256, 'x'), "da0100"},
        {std::string(65536, 'x'), "db00010000"},
        {Value::binary({}), "c400"},
        {Value::binary(std::vector<std::uint8_t>(255, 7)), "c4ff"},
        {Value::binary(std::vector<std::uint8_t>(256, 7)), "c50100"},
        {Value::binary(std::vector<std::uint8_t>(65536, 7)), "c600010000"},
        {Value::binary({1, 2, 3, 4}, 9), "d609"},
        {Value::binary({1, 2, 3}, 9), "c70309"},
        {Value::binary({}, 0xff), "c700ff"},
    };
    for (const auto& c : cases) {
        const std::string packed = pack_msgpack(c.value);
        SCOPED_TRACE(c.prefix);
        // Two hex digits stand for one byte, so half the prefix length is the number of bytes to
        // cut.
        EXPECT_EQ(hex(packed.substr(0, c.prefix.size() / 2)), c.prefix);
        EXPECT_EQ(read_msgpack(packed), c.value);
    }
    // "AB" as text and as bytes must not look alike on the wire.
    EXPECT_EQ(hex(pack_msgpack("AB")), "a24142");
    EXPECT_EQ(hex(pack_msgpack(Value::binary({0x41, 0x42}))), "c4024142");
    EXPECT_TRUE(read_msgpack(pack_msgpack(Value::binary({0x41, 0x42}))).is_binary());
}

// A map that sorted its keys would put alpha first. The expected hex starts with zeta, as
// inserted.
TEST(MsgpackWriter, MapsKeepInsertionOrderAndLongContainersUseWideHeaders) {
    Value m = Value::object();
    m["zeta"] = 1;
    m["alpha"] = 2;
    m["mid"] = 3;
    EXPECT_EQ(hex(pack_msgpack(m)), "83a47a65746101a5616c70686102a36d696403");
    const Value back = read_msgpack(pack_msgpack(m));
    // Comparing the dumped text also fixes the order of the keys after reading.
    EXPECT_EQ(back.dump(), R"({"zeta":1,"alpha":2,"mid":3})");

    Value big_map = Value::object();
    // The one-byte map header holds at most 15 entries, so the sixteenth forces de with a two-byte
    // count.
    for (int i = 0; i < 16; ++i) big_map["k" + std::to_string(i)] = i;
    EXPECT_EQ(hex(pack_msgpack(big_map).substr(0, 3)), "de0010");
    EXPECT_EQ(read_msgpack(pack_msgpack(big_map)), big_map);

    // 70000 is 0x11170, which no longer fits a two-byte count and therefore needs dd with four
    // bytes.
    const Value big_array(std::vector<int>(70000, 1));
    EXPECT_EQ(hex(pack_msgpack(big_array).substr(0, 5)), "dd00011170");
    EXPECT_EQ(read_msgpack(pack_msgpack(big_array)), big_array);
    EXPECT_EQ(hex(pack_msgpack(Value(std::vector<int>(16, 0))).substr(0, 3)), "dc0010");
}

TEST(MsgpackWriter, NestedCallRoundTripsThroughJsonAndMsgpack) {
    const std::string json =
        R"({"funcName":"Showcase.echo","args":{"value":"héllo","n":[1,-2,3.5,null,true,{"deep":[[]]}]},"callId":17})";
    const Value from_json = read_json(json);
    const Value from_msgpack = read_msgpack(pack_msgpack(from_json));
    EXPECT_EQ(from_msgpack, from_json);
    // The dump must equal the source text, which also fixes the key order and the unescaped é.
    EXPECT_EQ(from_msgpack.dump(), json);
    EXPECT_EQ(pack_msgpack(from_msgpack), pack_msgpack(from_json));
}

TEST(MsgpackWriter, RefusesValuesNestedBeyondTheLimit) {
    // Builds arrays from the inside out. One level is an empty array and each turn wraps it once
    // more, so the argument is the exact depth.
    auto nested = [](int levels) {
        Value v = Value::array();
        for (int i = 1; i < levels; ++i) v = Value::array({std::move(v)});
        return v;
    };
    EXPECT_NO_THROW(pack_msgpack(nested(max_nesting_depth)));
    EXPECT_THROW(pack_msgpack(nested(max_nesting_depth + 1)), ValueError);
    EXPECT_THROW(pack_msgpack(nested(100'000)), ValueError);

    Value deep_map = Value::object();
    // The starting empty map counts as a level too, so max_nesting_depth wraps give one level more
    // than is allowed.
    for (int i = 0; i < max_nesting_depth; ++i) deep_map = Value{{"k", std::move(deep_map)}};
    EXPECT_THROW(pack_msgpack(deep_map), ValueError);
}

// The x already in the string must survive, so a caller can write its own bytes first and let the
// writer append.
TEST(MsgpackWriter, AppendsToExistingBytes) {
    std::string out = "x";
    write_msgpack(Value(1), out);
    EXPECT_EQ(out, "x\x01"s);
}

}  // namespace
}  // namespace corvane::detail
