/*
 * Checks the text handling that needs no server: turning %s placeholders into ?, quoting
 * identifiers, and reading and writing timestamps. Most of it is tables of inputs with expected
 * results, and each failure prints the input it came from. An accepted timestamp is compared
 * through iso(), so parsing and formatting are tested together.
 */
#include "dbtidy/placeholders.hpp"

#include <corvane/dbtidy/access.hpp>
#include <corvane/dbtidy/date_time.hpp>

#include <gtest/gtest.h>

namespace corvane::dbtidy {
namespace {

// Outside quotes %s becomes ? and is counted, and %% becomes a single %. Inside single quotes,
// double quotes or backticks both stay as they are, and an escaped quote or a doubled backtick
// does not end the quoted part.
TEST(Placeholders, TranslatesOnlyOutsideQuotes) {
    struct Case {
        const char* in;
        const char* sql;
        std::size_t count;
    } cases[] = {
        {"SELECT 1", "SELECT 1", 0},
        {"INSERT INTO `s`.t(a,b) VALUES(%s,%s)", "INSERT INTO `s`.t(a,b) VALUES(?,?)", 2},
        {"SELECT '%s', \"%s\", `%s` FROM t WHERE a=%s", "SELECT '%s', \"%s\", `%s` FROM t WHERE a=?", 1},
        {"SELECT 'it\\'s ?' WHERE a LIKE 'x%%' AND b=%s", "SELECT 'it\\'s ?' WHERE a LIKE 'x%%' AND b=?", 1},
        {"SELECT a FROM t WHERE a LIKE %s AND b=100%%", "SELECT a FROM t WHERE a LIKE ? AND b=100%", 1},
        {"UPDATE `we``ird` SET a=%s", "UPDATE `we``ird` SET a=?", 1},
    };
    for (const auto& c : cases) {
        auto out = detail::translate_placeholders(c.in);
        EXPECT_EQ(out.sql, c.sql) << c.in;
        EXPECT_EQ(out.placeholders, c.count) << c.in;
    }
}

TEST(Placeholders, QuoteIdentifierDoublesBackticks) {
    EXPECT_EQ(quote_identifier("key"), "`key`");
    EXPECT_EQ(quote_identifier("a`b"), "`a``b`");
    EXPECT_EQ(quote_identifier("x` OR 1=1 -- "), "`x`` OR 1=1 -- `");
}

// A fraction may have up to six digits and is filled on the right, so ".5" means 500000
// microseconds. A date alone means midnight, but a time without seconds is refused.
TEST(DateTimeText, ParsesAndFormats) {
    struct Case {
        const char* in;
        const char* iso;  // nullptr: refused
    } cases[] = {
        {"2024-02-29T13:05:09", "2024-02-29T13:05:09"},
        {"2024-02-29 13:05:09", "2024-02-29T13:05:09"},
        {"2024-02-29T13:05:09.5", "2024-02-29T13:05:09.500000"},
        {"2024-02-29T13:05:09.000042", "2024-02-29T13:05:09.000042"},
        {"2024-02-29", "2024-02-29T00:00:00"},
        {"2024-13-01", nullptr},
        {"2024-02-29T25:00:00", nullptr},
        {"2024-02-29T13:05", nullptr},
        {"2024-02-29T13:05:09.1234567", nullptr},
        {"yesterday", nullptr},
    };
    for (const auto& c : cases) {
        auto t = DateTime::parse(c.in);
        if (!c.iso) {
            EXPECT_FALSE(t) << c.in;
            continue;
        }
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->iso(), c.iso);
    }
    // The two differ by one microsecond, so the ordering must take the fraction into account.
    EXPECT_LT(*DateTime::parse("2024-01-01T00:00:00"), *DateTime::parse("2024-01-01T00:00:00.000001"));
}

TEST(DateTimeText, LocalTimeRoundTrip) {
    DateTime t{2023, 7, 14, 9, 30, 15, 250000};
    EXPECT_EQ(DateTime::from_time_point(t.to_time_point()), t);
}

}  // namespace
}  // namespace corvane::dbtidy
