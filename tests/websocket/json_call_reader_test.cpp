/*
 * Checks a reader for plain calls against the general JSON reader. Each row gives a message and
 * whether read_plain_json_call should take it; an empty result leaves the message to the general
 * reader. For a message it takes, the parts must equal what read_json finds in the same text, down
 * to number types and member order. The general reader thus serves as the reference, and a row
 * needs no expected value of its own.
 */
#include "websocket/codec/json_call_reader.hpp"

#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

// Equal and of the same types all the way down: an unsigned 5 is not a signed 5 here.
bool same(const Value& a, const Value& b) {
    // Needed before the final ==, which treats numbers of different kinds as equal when their
    // values match.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        const auto& x = a.get_ref<const Value::object_t&>();
        const auto& y = b.get_ref<const Value::object_t&>();
        if (x.size() != y.size()) return false;
        // Members are compared by position, so two objects with the same members in another order
        // differ. That is what checks a repeated key: {"a":1,"b":2,"a":[3]} must read as a = [3],
        // then b = 2.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// nested(2) is [[]]; the depth counts the innermost empty array too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCallReader, TakesPlainCallsAsTheGeneralReaderReadsThemAndLeavesEveryOtherMessage) {
    struct Case {
        const char* why;
        std::string text;
        bool plain;
    };
    // The message and its args are two levels of nesting, so max_nesting_depth - 2 arrays reach
    // the limit exactly and one more passes it. The largest integer taken is 18446744073709551615,
    // the top of the unsigned 64-bit range; the next one up is left. Being left does not mean
    // being malformed: an upload, a stream cancel and args given as an array are valid JSON.
    const std::vector<Case> cases = {
        {"a call", R"({"funcName":"A.f","args":{"x":1},"callId":7})", true},
        {"all its parts, and others passed over, in any order",
         R"({"x":[1,{"y":2}],"funcName":"A.f","session_id":"s","funcNameAttachment":{"k":[]},"args":{},"callId":"c"})",
         true},
        {"whitespace everywhere", " \t\r\n{ \"funcName\" :\n\"A.f\" , \"args\" : { \"a\" : [ 1 , 2 ] } }\n ", true},
        {"numbers of every kind",
         R"({"funcName":"A.f","args":{"u":0,"i":-12,"z":-0,"f":1.5,"e":-2E+3,"g":1e-3,"max":18446744073709551615,"min":-9223372036854775808}})",
         true},
        {"escapes and raw UTF-8",
         R"({"funcName":"A.\u00e9","args":{"s":"q\"\\\/\b\f\n\r\t\u0000\ud83d\ude00 é"}})", true},
        {"escaped keys", R"({"func\u004eame":"A.f","\u0061rgs":{"k\"ey":1}})", true},
        {"a repeated key keeps its first place and takes its last value",
         R"({"funcName":"A.f","args":{"a":1,"b":2,"a":[3]}})", true},
        {"repeated members take their last value", R"({"funcName":"A.f","args":{"a":1},"funcName":"B.g","args":{}})",
         true},
        {"nesting at the limit", R"({"funcName":"A.f","args":{"a":)" + nested(max_nesting_depth - 2) + "}}", true},
        {"nesting beyond the limit", R"({"funcName":"A.f","args":{"a":)" + nested(max_nesting_depth - 1) + "}}",
         false},
        {"an integer beyond 64 bits (a float to the general reader)",
         R"({"funcName":"A.f","args":{"a":18446744073709551616}})", false},
        {"a float beyond double", R"({"funcName":"A.f","args":{"a":1e400}})", false},
        {"a false isBinary is still an upload question", R"({"funcName":"A.f","args":{"isBinary":false}})", false},
        {"an upload", R"({"funcName":"A.f","args":{"isBinary":true}})", false},
        {"a stream cancel", R"({"funcName":"A.f","args":{},"stream_cancel":true})", false},
        {"no args", R"({"funcName":"A.f","return":1})", false},
        {"args not an object", R"({"funcName":"A.f","args":[1]})", false},
        {"no name", R"({"args":{}})", false},
        {"a name that is not text", R"({"funcName":5,"args":{}})", false},
        {"a repeated name whose last is not text", R"({"funcName":"A.f","args":{},"funcName":5})", false},
        {"not an object", R"([1,2])", false},
        {"a byte order mark", "\xEF\xBB\xBF" R"({"funcName":"A.f","args":{}})", false},
        {"trailing text", R"({"funcName":"A.f","args":{}} x)", false},
        {"truncated", R"({"funcName":"A.f","args":{)", false},
        {"invalid UTF-8", "{\"funcName\":\"A.f\",\"args\":{\"s\":\"\xC3\"}}", false},
        {"a raw control character", "{\"funcName\":\"A.f\",\"args\":{\"s\":\"a\tb\"}}", false},
        {"a lone surrogate", R"({"funcName":"A.f","args":{"s":"\udc00"}})", false},
        {"a leading zero", R"({"funcName":"A.f","args":{"a":01}})", false},
        {"a fraction without digits", R"({"funcName":"A.f","args":{"a":1.}})", false},
        {"a trailing comma", R"({"funcName":"A.f","args":{"a":1,}})", false},
        {"a misspelt literal", R"({"funcName":"A.f","args":{"a":nul}})", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        const auto call = read_plain_json_call(tc.text);
        ASSERT_EQ(call.has_value(), tc.plain);
        // For a message left to the general reader there are no parts to compare.
        if (!call) continue;
        // The parts are what the general reader finds in the same message, to their types.
        const Value whole = read_json(tc.text);
        EXPECT_EQ(call->funcName, whole.at("funcName"));
        EXPECT_TRUE(same(call->args, whole.at("args"))) << call->args.dump() << " / " << whole.at("args").dump();
        // A member missing from the message must come out as null, the default given to value()
        // here.
        EXPECT_TRUE(same(call->callId, whole.value("callId", Value())));
        EXPECT_TRUE(same(call->session_id, whole.value("session_id", Value())));
        EXPECT_TRUE(same(call->funcNameAttachment, whole.value("funcNameAttachment", Value())));
    }
}

}  // namespace
}  // namespace corvane::detail
