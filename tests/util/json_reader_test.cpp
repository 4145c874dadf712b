/*
 * Pins down how read_json turns text into a Value and which error each kind of bad input raises.
 * Accepted texts are compared with the result directly or through dump(), which also exposes key
 * order. Bytes that are not valid UTF-8 must raise UnicodeDecodeError, while broken syntax and too
 * deep nesting raise JSONDecodeError.
 */
#include "util/json_reader.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

TEST(JsonReader, KeepsKeyOrderAndNumberKinds) {
    const Value v = read_json(R"({"z":1,"a":[true,null,"x"],"m":{"b":2,"a":-3},"f":1.5})");
    EXPECT_EQ(v.dump(), R"({"z":1,"a":[true,null,"x"],"m":{"b":2,"a":-3},"f":1.5})");
    EXPECT_TRUE(v["f"].is_number_float());
    EXPECT_EQ(read_json("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read_json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // One above the largest uint64, so no integer kind can hold it and it becomes a float.
    EXPECT_TRUE(read_json("18446744073709551616").is_number_float());
    // The escaped pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(read_json(R"("\u00e9\ud83d\ude00")"), "\u00e9\U0001F600");
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
    const Value v = read_json(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(v.dump(), R"({"a":3,"b":2})");
}

TEST(JsonReader, InvalidUtf8IsAUnicodeDecodeError) {
    const std::vector<std::string> texts = {"\"\xff\""s, "{\"a\":\"\xc3\x28\"}"s, "\"\xed\xa0\x80\""s,
                                            "\"abcdefgh\xe2\x82\""s, "\xc0\x80"s};
    for (const auto& text : texts) EXPECT_THROW(read_json(text), UnicodeDecodeError) << text;
    try {
        read_json("[\"abc\xff\"]"s);
    } catch (const UnicodeDecodeError& e) {
        // The position is a zero-based byte offset into the whole text: [, the quote and abc fill
        // 0 to 4.
        EXPECT_EQ(describe(e), "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 5");
    }
}

TEST(JsonReader, InvalidJsonIsAJsonDecodeError) {
    // The lone surrogate escape belongs here because its bytes are plain ASCII; only the JSON
    // meaning is wrong.
    const std::vector<std::string> texts = {"", " ", "{", "{\"a\":1", "{\"a\":1}x", "{'a':1}", "[1,]", "{\"a\" 1}",
                                            "// c\n{}", "\"\\ud800\"", "01", "{\"a\":1}{}", "nul", "\"\x01\""s};
    for (const auto& text : texts) EXPECT_THROW(read_json(text), JSONDecodeError) << text;
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
    const std::string deep_arrays = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    EXPECT_THROW(read_json(deep_arrays), JSONDecodeError);
    std::string deep_maps;
    for (int i = 0; i < 1'000'000; ++i) deep_maps += "{\"a\":";
    EXPECT_THROW(read_json(deep_maps), JSONDecodeError);

    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The limit itself is still accepted; one level more is refused.
    EXPECT_NO_THROW(read_json(nested(max_nesting_depth)));
    EXPECT_THROW(read_json(nested(max_nesting_depth + 1)), JSONDecodeError);
}

}  // namespace
}  // namespace corvane::detail
