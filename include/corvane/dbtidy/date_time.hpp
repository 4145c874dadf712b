#pragma once
/// \file
/// `corvane::dbtidy::DateTime`: a date-time without time zone, as MySQL's DATETIME holds it.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dbtidy {

/// A calendar date and wall-clock time without a time zone (MySQL DATETIME), to the
/// microsecond. In row maps a date-time column arrives as its ISO 8601 text
/// ("YYYY-MM-DDTHH:MM:SS", ".ffffff" added when the microseconds are not zero), the form it
/// also takes on the wire; `parse` reads that text back. As a statement parameter it is bound
/// as a MySQL date-time.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    /// The local wall-clock time now.
    static DateTime now_local();
    /// The local wall-clock time of a system-clock instant.
    static DateTime from_time_point(std::chrono::system_clock::time_point t);
    /// The system-clock instant of this local wall-clock time.
    std::chrono::system_clock::time_point to_time_point() const;

    /// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS[.f...]" or the same with a blank for "T";
    /// nothing for any other text.
    static std::optional<DateTime> parse(std::string_view text);
    /// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
    std::string iso() const;

    auto operator<=>(const DateTime&) const = default;
};

}  // namespace corvane::dbtidy
