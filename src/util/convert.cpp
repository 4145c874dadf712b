/*
 * Converts C++ values to Value and formats dates and times as text. any_to_value handles
 * type-erased input: it tries a fixed list of types in order and passes the match to convert_into.
 * The formatters work on plain calendar fields or microsecond counts, and no function here keeps
 * state between calls.
 */
#include <corvane/convert.hpp>
#include <corvane/errors.hpp>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/core/demangle.hpp>

#include <charconv>
#include <cstdio>

namespace corvane {

// The text is stored unchecked; a malformed number shows up only in to_double.
Decimal::Decimal(std::string text) : text_(std::move(text)) {}

double Decimal::to_double() const {
    double result = 0;
    const char* first = text_.data();
    const char* last = first + text_.size();
    // from_chars does not accept a leading plus sign.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, result);
    // Comparing end with last refuses trailing characters, as in "1.5x"; empty text and values out
    // of a double's range fail through ec.
    if (ec != std::errc() || end != last) throw ValueError("invalid decimal: " + text_);
    return result;
}

void to_value(Value& out, const Decimal& d) { out = d.to_double(); }

namespace detail {

std::string format_date(int year, unsigned month, unsigned day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
    return buf;
}

// Hours do not wrap at 24, so 90'000'000'000 gives "25:00:00". The fraction appears only when
// non-zero, always with six digits: 1'500'000 gives "00:00:01.500000".
std::string format_time_of_day(std::int64_t micros) {
    const std::int64_t seconds = micros / 1'000'000;
    const std::int64_t fraction = micros % 1'000'000;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    if (fraction != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(fraction));
    return buf;
}

std::string format_hours_minutes(std::int64_t micros) {
    // Normalised as whole days (floored, so possibly negative) and seconds within the day.
    constexpr std::int64_t micros_per_day = 86'400'000'000LL;
    // Division truncates toward zero, so a negative remainder needs one day less to get the floor.
    // For minus one minute, days is -1 and seconds 86340, which makes hours -24 + 23 = -1 and
    // minutes 59: "-1:59".
    std::int64_t days = micros / micros_per_day;
    if (micros % micros_per_day < 0) --days;
    const std::int64_t seconds = (micros - days * micros_per_day) / 1'000'000;
    const std::int64_t hours = days * 24 + seconds / 3600;
    const std::int64_t minutes = seconds % 3600 / 60;
    auto pad = [](std::int64_t v) {
        std::string s = std::to_string(v);
        return s.size() < 2 ? std::string(2 - s.size(), '0') + s : s;
    };
    return pad(hours) + ":" + pad(minutes);
}

Value byte_text_value(std::span<const std::byte> bytes) {
    // A single byte of 1 or 0 becomes a boolean, not Base64 text; other content, including longer
    // runs of zeros, is encoded.
    if (bytes.size() == 1 && bytes[0] == std::byte{1}) return true;
    if (bytes.size() == 1 && bytes[0] == std::byte{0}) return false;
    namespace b64 = boost::beast::detail::base64;
    std::string text(b64::encoded_size(bytes.size()), '\0');
    text.resize(b64::encode(text.data(), bytes.data(), bytes.size()));
    return text;
}

namespace {

template <class T>
bool try_any(const std::any& a, Value& out) {
    // The pointer form of any_cast returns null on a mismatch instead of throwing. It matches the
    // exact type only, without conversions.
    if (const T* p = std::any_cast<T>(&a)) {
        convert_into(out, *p);
        return true;
    }
    return false;
}

template <class... Ts>
bool try_any_of(const std::any& a, Value& out) {
    // The fold stops at the first match, so at most one conversion writes to out.
    return (try_any<Ts>(a, out) || ...);
}

}  // namespace

Value any_to_value(const std::any& a) {
    Value out;
    if (!a.has_value()) return out;
    // A type missing from this list ends in the TypeError below, even if convert_into could handle
    // it.
    if (try_any_of<Value, bool, int, long, long long, unsigned, unsigned long, unsigned long long, short,
                   unsigned short, float, double, std::string, const char*, std::nullptr_t, Bytes, ByteText,
                   Decimal, std::vector<Value>, std::chrono::year_month_day, std::chrono::seconds,
                   std::chrono::milliseconds, std::chrono::microseconds, std::chrono::minutes,
                   std::chrono::hours, std::chrono::system_clock::time_point>(a, out))
        return out;
    const std::string type = boost::core::demangle(a.type().name());
    throw TypeError("Object of type " + type + " with value of <" + type + " object> is not JSON serializable");
}

}  // namespace detail
}  // namespace corvane
