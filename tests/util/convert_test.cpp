/*
 * Checks how C++ values turn into a Value: a table pairs the result of to_value with the expected
 * Value, and two further tests cover input that must be refused, a dynamic value of an unsupported
 * type and malformed decimal text. The two small types at the top exercise the two ways to add a
 * conversion, a free to_value beside the type and a specialisation of value_converter. Both are
 * declared ahead of the tests, because the table converts them alone and inside containers.
 */
#include <corvane/convert.hpp>

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <valarray>
#include <variant>
#include <vector>

namespace shop {
// A user type converted through a function beside it.
struct Price {
    long cents;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of Price. Dividing by
// 100.0 rather than 100 keeps the cents and makes the result floating point: 1999 gives 19.99 and
// 250 gives 2.5.
void to_value(corvane::Value& v, const Price& p) { v = static_cast<double>(p.cents) / 100.0; }
}  // namespace shop

namespace vendor {
// A type its user cannot edit, converted through a specialisation.
struct Point {
    int x, y;
};
}  // namespace vendor

// The specialisation must be declared before anything converts a Point; one that follows an
// implicit instantiation makes the program ill-formed.
template <>
struct corvane::value_converter<vendor::Point> {
    // Each inner pair starts with a string, so the nested braces build an object with the keys x
    // and y, not an array of arrays.
    static void to_value(Value& v, const vendor::Point& p) { v = {{"x", p.x}, {"y", p.y}}; }
};

namespace corvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// One row of the table. `converted` is already computed when the row is built, so a conversion
// that throws ends the test before any row is compared.
struct Case {
    const char* what;
    Value converted;
    Value expected;
};

// Takes ints because std::byte has no implicit conversion from numbers or characters; this way
// both {1, 0} and {'h', 'e'} can be written.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Durations round down to the minute, and the hour is rounded down as well, which shows below
// zero: minus one minute is hour -1 plus 59 minutes, hence "-1:59", and minus one microsecond
// lands in the same minute. Minus 25 hours is exact and stays "-25:00".
TEST(Convert, HandlerTable) {
    const sys_days day = 2024y / March / 9;
    // The precision of a time's type decides its text: adding 7us to a day yields a microsecond
    // time point and six fraction digits, while whole seconds print none. Byte strings depend on
    // length: a single byte becomes a boolean, and the two bytes 1, 0 become the base64 text
    // "AQA=". Bytes stays binary even with one element.
    const std::vector<Case> cases = {
        // durations: hours (days counted in) and minutes, seconds dropped
        {"1 day 2:05:59", to_value(days{1} + 2h + 5min + 59s), "26:05"},
        {"7 minutes", to_value(7min), "00:07"},
        {"minus one minute", to_value(-1min), "-1:59"},
        {"minus one microsecond", to_value(-1us), "-1:59"},
        {"minus 25 hours", to_value(-25h), "-25:00"},
        {"zero", to_value(0s), "00:00"},
        {"hours past 99", to_value(100h + 30s), "100:00"},
        {"five days in milliseconds", to_value(duration_cast<milliseconds>(days{5})), "120:00"},
        {"fractional seconds", to_value(duration<double>(3599.9)), "00:59"},
        // dates
        {"date", to_value(year_month_day{2024y / March / 9}), "2024-03-09"},
        {"date of year 5", to_value(year_month_day{year{5} / January / 1}), "0005-01-01"},
        // times of day
        {"time", to_value(hh_mm_ss{9h + 5min + 3s}), "09:05:03"},
        {"time with microseconds", to_value(hh_mm_ss{9h + 5min + 3s + 250000us}), "09:05:03.250000"},
        {"time with milliseconds", to_value(hh_mm_ss{23h + 59min + 59s + 1ms}), "23:59:59.001000"},
        {"midnight", to_value(hh_mm_ss{0s}), "00:00:00"},
        // time points: system clock carries its offset, local time none
        {"system time", to_value(sys_seconds{day + 12h + 34min + 56s}), "2024-03-09T12:34:56+00:00"},
        {"system time with a fraction", to_value(day + 12h + 7us), "2024-03-09T12:00:00.000007+00:00"},
        {"system time before 1970", to_value(sys_days{1969y / December / 31} + 23h), "1969-12-31T23:00:00+00:00"},
        {"local time", to_value(local_days{2024y / March / 9} + 8h + 1s), "2024-03-09T08:00:01"},
        {"local time with a fraction", to_value(local_days{2024y / March / 9} + 1500ms), "2024-03-09T00:00:01.500000"},
        // decimals
        {"decimal 1.10", to_value(Decimal("1.10")), 1.1},
        {"decimal with a sign", to_value(Decimal("+2.50")), 2.5},
        {"negative decimal", to_value(Decimal("-0.1")), -0.1},
        // numeric arrays
        {"2x2 vector", to_value(std::vector<std::vector<int>>{{1, 2}, {3, 4}}), Value::parse("[[1,2],[3,4]]")},
        {"2x2 array", to_value(std::array<std::array<double, 2>, 2>{{{1.5, 2}, {3, 4}}}),
         Value::parse("[[1.5,2.0],[3.0,4.0]]")},
        {"2x2 valarray", to_value(std::valarray<std::valarray<int>>{{1, 2}, {3, 4}}), Value::parse("[[1,2],[3,4]]")},
        {"vector of valarrays", to_value(std::vector<std::valarray<float>>{{0.5f}, {}}), Value::parse("[[0.5],[]]")},
        {"empty valarray", to_value(std::valarray<int>{}), Value::array()},
        // byte strings sent as text
        {"byte 0x01", to_value(bytes({1})), true},
        {"byte 0x00", to_value(bytes({0})), false},
        {"no bytes", to_value(bytes({})), ""},
        {"two bytes", to_value(bytes({1, 0})), "AQA="},
        {"longer bytes", to_value(bytes({'h', 'e', 'l', 'l', 'o'})), "aGVsbG8="},
        // byte strings packed as bin
        {"Bytes", to_value(Bytes({1})), Value::binary({1})},
        // the rest of the model
        {"empty optional", to_value(std::optional<int>{}), nullptr},
        {"optional", to_value(std::optional<std::string>{"x"}), "x"},
        {"variant", to_value(std::variant<int, std::string>{"v"}), "v"},
        {"pair", to_value(std::pair{1, std::string("a")}), Value::parse(R"([1,"a"])")},
        {"map of durations", to_value(std::map<std::string, minutes>{{"b", 61min}, {"a", 0min}}),
         Value::parse(R"({"a":"00:00","b":"01:01"})")},
        {"set of numbers", to_value(std::set<int>{3, 1}), Value::parse("[1,3]")},
        // user types, alone and nested
        {"ADL to_value", to_value(shop::Price{1999}), 19.99},
        {"ADL to_value in a list", to_value(std::vector<shop::Price>{{100}, {250}}), Value::parse("[1.0,2.5]")},
        {"value_converter", to_value(vendor::Point{1, 2}), Value::parse(R"({"x":1,"y":2})")},
        {"value_converter in an optional", to_value(std::optional<vendor::Point>{vendor::Point{3, 4}}),
         Value::parse(R"({"x":3,"y":4})")},
        // dynamic values
        {"any holding an int", to_value(std::any(5)), 5},
        {"any holding a duration", to_value(std::any(7min)), "00:07"},
        {"any holding text", to_value(std::any(std::string("t"))), "t"},
        {"empty any", to_value(std::any()), nullptr},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and `what` names the
    // row that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.converted, c.expected) << c.what;
        // Numbers of different kinds can compare equal, such as 1 and 1.0, so the kind is compared
        // separately.
        EXPECT_EQ(c.converted.type(), c.expected.type()) << c.what;
    }
}

TEST(Convert, UnconvertibleDynamicValueRaisesTheSerializationTypeError) {
    try {
        to_value(std::any(std::set<int>{1, 2}));
        FAIL() << "no error";
    } catch (const TypeError& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(text.rfind("Object of type ", 0), 0u) << text;
        // The spelling of a C++ type name varies between implementations, so only the part "set"
        // is required.
        EXPECT_NE(text.find("set"), std::string::npos) << text;
        const std::string tail = " is not JSON serializable";
        // Stops here if the text is too short; otherwise the unsigned subtraction below would wrap
        // around and substr would throw.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        EXPECT_EQ(describe(e).rfind("TypeError: Object of type ", 0), 0u);
    }
    // Inside a container the error surfaces the same way.
    EXPECT_THROW(to_value(std::vector<std::any>{std::any(1), std::any(std::set<int>{})}), TypeError);
}

// The whole text has to be a number: a decimal comma, a second point or a leading blank is
// refused, not read up to the bad character. Construction and to_double sit in one expression, so
// either step may throw.
TEST(Convert, InvalidDecimalTextIsAValueError) {
    for (const char* text : {"", "1.1.1", "abc", "1,5", " 1"}) EXPECT_THROW(Decimal(text).to_double(), ValueError) << text;
}

}  // namespace
}  // namespace corvane
