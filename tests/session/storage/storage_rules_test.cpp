/*
 * Checks the text helpers used around session storage, then the constructor of
 * MySQLSessionStorage, with no test needing a database server. Schema, name and literal tests
 * compare exact strings over awkward input: empty, missing, quoted, non-ASCII. Session tokens
 * differ from run to run, so that test checks their shape and that two of them differ.
 */
#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/storage/quoted_literal.hpp"
#include <corvane/errors.hpp>
#include "session/storage/session_token.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvane {
namespace {

// Input that leaves nothing falls back to "brenholt". Both bytes of a two-byte letter are dropped,
// so "caf\xc3\xa9" gives "caf" and the letter alone gives the fallback.
TEST(SchemaName, KeepsOnlyLettersDigitsUnderscoreAndHyphen) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "brenholt"},
        {"!!! `'\";.", "brenholt"},
        {"my schema!", "myschema"},
        {"Shop_2024-eu", "Shop_2024-eu"},
        {"a`; DROP DATABASE x; --", "aDROPDATABASEx--"},
        {"caf\xc3\xa9", "caf"},
        {"\xc3\xa9", "brenholt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_schema(c.in), c.out) << c.in;
}

// A missing part and an empty one both add no separator. A single space counts as a part, so " "
// and "B" join to two spaces and B.
TEST(FullName, JoinsTheNonEmptyParts) {
    struct Case {
        OptionalText first, middle, last;
        const char* full;
    } cases[] = {
        {"Ann", std::nullopt, "Lee", "Ann Lee"},
        {"Ann", "", "Lee", "Ann Lee"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"", "", "", ""},
        {" ", "B", std::nullopt, "  B"},
        {std::nullopt, "Q", "Z", "Q Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(full_name(c.first, c.middle, c.last), c.full);
}

// Double quotes are chosen when the text holds a single quote but no double quote; with both,
// single quotes stay and the inner one is escaped.
TEST(QuotedLiteral, QuotesLikeATextLiteral) {
    EXPECT_EQ(detail::quoted_literal("bob"), "'bob'");
    EXPECT_EQ(detail::quoted_literal("o'neil"), "\"o'neil\"");
    EXPECT_EQ(detail::quoted_literal("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(detail::quoted_literal("x\\y\n\x01"), "'x\\\\y\\n\\x01'");
    EXPECT_EQ(detail::quoted_literal("Zo\xc3\xab"), "'Zo\xc3\xab'");
    // Characters that do not print, control characters or not, by the size of the code point:
    // C1 control, no-break space, zero-width space, line separator, private use, language tag.
    EXPECT_EQ(detail::quoted_literal("\xc2\x85|\xc2\xa0" "bob|\xe2\x80\x8b|\xe2\x80\xa8|\xee\x80\x80|\xf3\xa0\x80\x81"),
              "'\\x85|\\xa0bob|\\u200b|\\u2028|\\ue000|\\U000e0001'");
    EXPECT_EQ(detail::quoted_literal("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"),
              "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82'");
}

TEST(SessionToken, SixtyFourLowerCaseHexCharacters) {
    auto a = detail::new_session_token(), b = detail::new_session_token();
    EXPECT_NE(a, b);
    // regex_match must cover the whole string, so a longer token fails too.
    for (const auto& t : {a, b}) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
}

TEST(MySQLSessionStorage, RefusesAConfigThatIsNotAMap) {
    try {
        MySQLSessionStorage storage(nullptr);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "Argument 'db_config' has incorrect type (expected map, got null)");
    }
    MySQLSessionStorage storage(Value::object(), "a b!");
    EXPECT_EQ(storage.use_schema_name(), "ab");
    EXPECT_TRUE(storage.supports_user_management());
    EXPECT_EQ(storage.idle_connections(), 0u);  // construction opens no connection
}

}  // namespace
}  // namespace corvane
