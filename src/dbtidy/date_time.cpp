/*
 * Converts date-times between calendar fields, the system clock and ISO-style text. The clock
 * conversions use the process's local time zone, while the text carries no zone, so both sides
 * must agree on it.
 */
#include <corvane/dbtidy/date_time.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace corvane::dbtidy {

namespace {

bool read_int(std::string_view text, std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto first = text.data() + pos;
    auto [end, ec] = std::from_chars(first, first + len, out);
    // All `len` characters must be consumed, so "1a" fails instead of reading as 1.
    return ec == std::errc{} && end == first + len;
}

}  // namespace

DateTime DateTime::now_local() { return from_time_point(std::chrono::system_clock::now()); }

DateTime DateTime::from_time_point(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    // The cast rounds towards zero, which for times before 1970 is later than `t`. Stepping back
    // keeps the microseconds non-negative: -0.25 s becomes second -1 plus 750000 microseconds.
    if (secs > t) secs -= seconds(1);
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(duration_cast<microseconds>(t - secs).count())};
}

std::chrono::system_clock::time_point DateTime::to_time_point() const {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets `mktime` work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
           std::chrono::microseconds(microsecond);
}

// Accepts a date alone, or a date and time joined by "T" or a space, with an optional fraction of
// one to six digits.
std::optional<DateTime> DateTime::parse(std::string_view text) {
    DateTime t;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!read_int(text, 0, 4, t.year) || !read_int(text, 5, 2, t.month) || !read_int(text, 8, 2, t.day))
        return std::nullopt;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || text.size() < 19 || text[13] != ':' || text[16] != ':')
            return std::nullopt;
        if (!read_int(text, 11, 2, t.hour) || !read_int(text, 14, 2, t.minute) ||
            !read_int(text, 17, 2, t.second))
            return std::nullopt;
        if (text.size() > 19) {
            std::size_t digits = text.size() - 20;
            if (text[19] != '.' || digits == 0 || digits > 6 || !read_int(text, 20, digits, t.microsecond))
                return std::nullopt;
            // Scales the fraction to microseconds: ".5" is read as 5 and multiplied by ten five
            // times, giving 500000.
            for (std::size_t i = digits; i < 6; ++i) t.microsecond *= 10;
        }
    }
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return std::nullopt;
    return t;
}

std::string DateTime::iso() const {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                          minute, second);
    // The fraction is left out when zero and otherwise has six digits, so 500 microseconds read
    // ".000500".
    if (microsecond != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", microsecond);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace corvane::dbtidy
