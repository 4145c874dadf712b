/*
 * Checks how session variables become stored text and come back. encode_variable writes "j:"
 * followed by JSON, and decode_variable parses what follows that prefix, from text or from bytes.
 * Values in the older Base64 form are read while CORVANE_ALLOW_PICKLE_SESSIONS is exactly "1" and
 * refused otherwise. That gate is process-wide state, so the tests that change it share a fixture
 * that puts it back.
 */
#include "session/storage/stored_value.hpp"

#include "session/storage/base64_text.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane::detail {
namespace {

// Takes ints so that a test can write {0, 255} without casts; each is narrowed to one byte, so a
// value above 255 would wrap.
Value bytes(std::initializer_list<int> b) {
    Bytes::container_type v;
    for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
    return Value::binary(std::move(v));
}

// Gives the bytes 0, 1, ... n-1. The encoding test uses 57 and 58 because 57 bytes make 57 / 3 * 4
// = 76 Base64 characters, one full line, and the 58th byte starts a second line.
Value bytes_range(int n) {
    Bytes::container_type v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return Value::binary(std::move(v));
}

TEST(StoredValue, EncodesInTheStoredForm) {
    struct Case {
        Value value;
        const char* stored;
    } cases[] = {
        {nullptr, "j:null"},
        {true, "j:true"},
        {-42, "j:-42"},
        {std::uint64_t(18446744073709551615ull), "j:18446744073709551615"},
        {1.0, "j:1.0"},
        {-0.0, "j:-0.0"},
        {0.1, "j:0.1"},
        {1.0 / 3, "j:0.3333333333333333"},
        {1e16, "j:1e+16"},
        {1234567890123456.0, "j:1234567890123456.0"},
        {123456789012345678.0, "j:1.2345678901234568e+17"},
        {1.5e-7, "j:1.5e-07"},
        {0.0001, "j:0.0001"},
        {5e-324, "j:5e-324"},
        {std::numeric_limits<double>::infinity(), "j:Infinity"},
        {-std::numeric_limits<double>::infinity(), "j:-Infinity"},
        {std::nan(""), "j:NaN"},
        {"", "j:\"\""},
        {"\x7f\x01\xc3\xa9\xf0\x9f\x98\x80\"\\\n\t/\b\f\r", R"(j:"\u007f\u0001\u00e9\ud83d\ude00\"\\\n\t/\b\f\r")"},
        {Value::array(), "j:[]"},
        {Value::object(), "j:{}"},
        {Value::parse(R"({"b": [1, 2.0, null, true], "a": {"x": "y"}, "c": {}})"),
         R"(j:{"b": [1, 2.0, null, true], "a": {"x": "y"}, "c": {}})"},
        {bytes({}), "j:\"\""},
        {bytes({0, 255}), R"(j:"AP8=\n")"},
        {bytes_range(57), R"(j:"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n")"},
        {bytes_range(58),
         R"(j:"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\nOQ==\n")"},
        {Value::array({bytes({1})}), R"(j:["AQ==\n"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_variable(c.value), c.stored) << c.value.dump();
}

TEST(StoredValue, RefusesWhatItCannotStore) {
    try {
        encode_variable(Value(Value::value_t::discarded));
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "Session variable of type discarded is not JSON serializable");
    }
    // A lone 0xff byte is not valid UTF-8, so it cannot become a JSON string.
    EXPECT_THROW(encode_variable("\xff"), ValueError);
    Value deep = 1;
    // Five levels beyond the limit keep the test clear of how the innermost value is counted.
    for (int i = 0; i < max_nesting_depth + 5; ++i) deep = Value::array({deep});
    EXPECT_THROW(encode_variable(deep), ValueError);
}

TEST(StoredValue, ReadsBackWhatItWrote) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a round trip through floating
    // point would return ...992 and fail the comparison. The empty key must survive as well.
    Value v = Value::parse(R"({"s": "Zo\u00eb \ud83d\ude00", "n": [0, -1, 9007199254740993, 1.25e-300], "m": {"": null}})");
    EXPECT_EQ(decode_variable(encode_variable(v)), v);
    // Bytes read back as their Base64 text; the kinds outside JSON are gone.
    EXPECT_EQ(decode_variable(encode_variable(bytes({0, 255}))), "AP8=\n");
    Value nan = decode_variable(Value("j:[NaN, Infinity, -Infinity]"));
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(nan[0].get<double>()));
    EXPECT_EQ(nan[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(nan[2], -std::numeric_limits<double>::infinity());
    // Column content arrives as bytes: decoded as UTF-8.
    std::string stored = "j:{\"a\": 1, \"a\": 2}";
    // The later of two equal keys wins.
    EXPECT_EQ(decode_variable(Value::binary(Bytes::container_type(stored.begin(), stored.end()))),
              Value::parse(R"({"a": 2})"));
    // The spelling decides the kind of number, not its value: 1e2 is whole but has an exponent, so
    // it reads as a float.
    EXPECT_TRUE(decode_variable(Value("j:1")).is_number_integer());
    EXPECT_TRUE(decode_variable(Value("j:1.0")).is_number_float());
    EXPECT_TRUE(decode_variable(Value("j:1e2")).is_number_float());
}

// Positions in the messages count from after the "j:" prefix. In "j:1 2" the stray 2 is char 2 and
// column 3 of "1 2"; for "j:" alone the error is at char 0.
TEST(StoredValue, MalformedStoredTextFails) {
    struct Case {
        Value raw;
        const char* error_start;
    } cases[] = {
        {"j:", "Expecting value: line 1 column 1 (char 0)"},
        {"j:{\"a\" 1}", "Expecting ':' delimiter"},
        {"j:[1,]", "Expecting value"},
        {"j:nul", "Expecting value"},
        {"j:\"a\nb\"", "Invalid control character"},
        {"j:1 2", "Extra data: line 1 column 3 (char 2)"},
        {"j:\"\\x\"", "Invalid \\escape"},
        {"j:'a'", "Expecting value"},
    };
    for (const auto& c : cases) {
        try {
            decode_variable(c.raw);
            ADD_FAILURE() << c.raw.dump();
        } catch (const JSONDecodeError& e) {
            // rfind with position 0 can match at the start alone, which makes this a prefix test;
            // several cases give just the beginning of the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
        }
    }
    // Bytes that are not UTF-8 fail with the text decoding error, not with a JSON error.
    EXPECT_THROW(decode_variable(Value::binary(Bytes::container_type{'j', ':', 0xff})), UnicodeDecodeError);
    EXPECT_THROW(decode_variable(Value(nullptr)), TypeError);
    // The brackets balance, so the depth is what gets refused, and it must surface as an ordinary
    // decode error.
    std::string deep = "j:" + std::string(1000, '[') + std::string(1000, ']');
    EXPECT_THROW(decode_variable(Value(deep)), JSONDecodeError);
}

// Characters outside the Base64 alphabet are skipped and reading ends at the padding: "a G!V*s"
// shrinks to "aGVs", four characters for the three bytes "hel". Missing padding is still an error,
// as in "aGVsbG8" with 7 characters, and so is a single character left over, as in "aGVsb".
TEST(Base64Text, LenientDecoding) {
    EXPECT_EQ(base64_decode_lenient("aGVs\nbG8=\n"), "hello");
    EXPECT_EQ(base64_decode_lenient("aGVsbG8=ignored after padding"), "hello");
    EXPECT_EQ(base64_decode_lenient("a G!V*s"), "hel");
    EXPECT_THROW(base64_decode_lenient("aGVsbG8"), ValueError);
    EXPECT_THROW(base64_decode_lenient("aGVsb"), ValueError);
}

// Legacy values: Base64 of pickle streams as earlier deployments wrote them.
constexpr const char* legacy_protocol0 =
    "KGRwMApWbmFtZQpwMQpWWm/rIFx1NmYyMiBcVTAwMDFmNjAwCnAyCnNWbgpwMwoobHA0CkkxCmFJ\nLTIKYUwxMDk5NTExNjI3Nzc2TAphTC05"
    "MjIzMzcyMDM2ODU0Nzc1ODA4TAphTDE4NDQ2NzQ0MDcz\nNzA5NTUxNjE1TAphc1ZmCnA1CkYxLjUKc1Z0CnA2CihJMDEKSTAwCk50cDcKc1ZiCnA4"
    "CmNfY29k\nZWNzCmVuY29kZQpwOQooVlx1MDAwMP8KcDEwClZsYXRpbjEKcDExCnRwMTIKUnAxMwpzSTcKVmlu\ndCBrZXkKcDE0CnNORjAuMQpzLg"
    "==\n";
constexpr const char* legacy_protocol2 =
    "gAJ9cQAoWAQAAABuYW1lcQFYDQAAAFpvw6sg5ryiIPCfmIBxAlgBAAAAbnEDXXEEKEsBSv7///+K\nBgAAAAAAAYoIAAAAAAAAAICKCf////////"
    "//AGVYAQAAAGZxBUc/+AAAAAAAAFgBAAAAdHEGiIlO\nh3EHWAEAAABicQhjX2NvZGVjcwplbmNvZGUKcQlYAwAAAADDv3EKWAYAAABsYXRpbjFxC4"
    "ZxDFJx\nDUsHWAcAAABpbnQga2V5cQ5ORz+5mZmZmZmadS4=\n";
constexpr const char* legacy_protocol4 =
    "gASVfQAAAAAAAAB9lCiMBG5hbWWUjA1ab8OrIOa8oiDwn5iAlIwBbpRdlChLAUr+////igYAAAAA\nAAGKCAAAAAAAAACAign//////////wBljA"
    "FmlEc/+AAAAAAAAIwBdJSIiU6HlIwBYpRDAgD/lEsH\njAdpbnQga2V5lE5HP7mZmZmZmZp1Lg==\n";

// Saves the gate variable before each test and restores it afterwards. setenv acts on the whole
// process, so a gate left open here would change the outcome of later tests.
class LegacyValues : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = std::getenv("CORVANE_ALLOW_PICKLE_SESSIONS");
        // Copied into a string because a later setenv may invalidate the pointer from getenv.
        if (v) saved_ = v;
    }
    void TearDown() override {
        if (saved_) setenv("CORVANE_ALLOW_PICKLE_SESSIONS", saved_->c_str(), 1);
        else unsetenv("CORVANE_ALLOW_PICKLE_SESSIONS");
    }
    // Empty means the variable was not set, which differs from set to "": TearDown then unsets it.
    std::optional<std::string> saved_;
};

// All three streams must decode to the same value. JSON has no tuples and no keys but strings, so
// the tuple becomes an array and the keys 7 and None become "7" and "null".
TEST_F(LegacyValues, PlainDataIsReadOnlyWhileTheGateIsOpen) {
    // {"name": "Zoë 漢 😀", "n": [1, -2, 2**40, -2**63, 2**64-1], "f": 1.5, "t": (True, False, None),
    //  "b": b"\x00\xff", 7: "int key", None: 0.1}
    Value expected = Value::object();
    expected["name"] = "Zo\xc3\xab \xe6\xbc\xa2 \xf0\x9f\x98\x80";
    // The last two numbers are the ends of the signed and unsigned 64-bit ranges; neither type
    // alone could hold both.
    expected["n"] = Value::array({1, -2, 1099511627776, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::uint64_t>::max()});
    expected["f"] = 1.5;
    expected["t"] = Value::array({true, false, nullptr});
    expected["b"] = bytes({0, 255});
    expected["7"] = "int key";
    expected["null"] = 0.1;
    setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1", 1);
    for (const char* stored : {legacy_protocol0, legacy_protocol2, legacy_protocol4})
        EXPECT_EQ(decode_variable(Value(stored)), expected) << stored;
    // A value referenced twice is read twice.
    EXPECT_EQ(decode_variable(Value("gASVFwAAAAAAAAB9lCiMAWGUXZQoSwFLAmWMAWKUaAJ1Lg==\n")),
              Value::parse(R"({"a": [1, 2], "b": [1, 2]})"));
    // Near misses of "1", such as padded or truthy words, must leave the gate closed.
    for (const char* gate : {"", "0", "true", " 1", "1 ", "yes"}) {
        setenv("CORVANE_ALLOW_PICKLE_SESSIONS", gate, 1);
        try {
            decode_variable(Value(legacy_protocol4));
            ADD_FAILURE() << "gate '" << gate << "' let a legacy value through";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Refusing to unpickle legacy session variable. Run the migration (corvane-setup "
                      "migrate-sessions) or set CORVANE_ALLOW_PICKLE_SESSIONS=1 temporarily to allow legacy reads.");
        }
    }
    // Unset is a separate case, since setenv with "" still leaves the variable defined.
    unsetenv("CORVANE_ALLOW_PICKLE_SESSIONS");
    EXPECT_THROW(decode_variable(Value(legacy_protocol4)), ValueError);
}

TEST_F(LegacyValues, AnythingButPlainDataIsRefused) {
    // The gate must be open here. A closed gate also throws ValueError, so each case would pass
    // without its stream being looked at.
    setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1", 1);
    struct Case {
        const char* what;
        const char* stored;
    } cases[] = {
        {"a call of os.system", "Y29zCnN5c3RlbQooUydlY2hvIGhpJwp0Ui4=\n"},
        {"a date object", "gASVIAAAAAAAAACMCGRhdGV0aW1llIwEZGF0ZZSTlEMEB+QBApSFlFKULg==\n"},
        {"a set", "gASVCQAAAAAAAACPlChLAUsCkC4=\n"},
        {"a list that contains itself", "gASVBgAAAAAAAABdlGgAYS4=\n"},
        {"a truncated stream", "gASVfQAAAAAAAAB9lCiMBG5h\n"},
        {"not Base64 of anything", "abc"},
    };
    for (const auto& c : cases) EXPECT_THROW(decode_variable(Value(c.stored)), ValueError) << c.what;
}

}  // namespace
}  // namespace corvane::detail
