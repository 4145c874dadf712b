/*
 * Compares the whole output of mask_passwords with a hand-written text, first over a table of
 * short inputs and then over inputs of several megabytes. The table fixes which spellings count as
 * a key, where a value starts and ends, and which texts must come back unchanged. The large inputs
 * repeat those rules in shapes that are costly for a matcher that retries from many positions.
 * Nothing is shared between the two tests.
 */
#include "websocket/masking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

// One input with its complete expected output. Where text and masked are equal, the case demands
// that nothing is touched; why is printed when the comparison fails.
struct MaskCase {
    const char* why;
    std::string text;
    std::string masked;
};

// A key spelled password in any case comes out in lower case, while pwd and passwd keep their
// spelling. An opening quote is dropped with the separator, and the value then runs to the next
// blank or quote: in Password = "x y" the value is x, so the blank, y and the closing quote
// remain. A separator with no value behind it leaves the text as it was.
TEST(Masking, MasksPasswordValuesAsBothExpressionsDo) {
    const std::vector<MaskCase> cases = {
        {"pwd keeps its own letter case", "pwd=abc", "pwd: [REDACTED]"},
        {"upper-case pwd with a colon", "PWD: abc", "PWD: [REDACTED]"},
        {"passwd, blanks and a quoted value", "PaSsWd = 'abc'", "PaSsWd: [REDACTED]"},
        {"password", "password=abc", "password: [REDACTED]"},
        {"password in any case ends lower-case", "PASSWORD: hunter2", "password: [REDACTED]"},
        {"a quoted value ends at its first blank", "Password = \"x y\"", "password: [REDACTED] y\""},
        {"the rest of a quoted value stays", "password: \"secret value\"", "password: [REDACTED] value\""},
        {"printed map, apostrophes", "{'password': 'secret', 'user': 'bob'}", "{password: [REDACTED], 'user': 'bob'}"},
        {"printed map, double quotes", "{\"password\": \"s3cret\"}", "{password: [REDACTED]}"},
        {"quoted key followed by =", "'password'=abc", "password: [REDACTED]"},
        {"quoted key with blanks before the colon", "\"password\" : 'v'", "password: [REDACTED]"},
        {"key at the end of a longer word", "mypassword=abc", "mypassword: [REDACTED]"},
        {"pwd at the end of a longer word", "userpwd=1", "userpwd: [REDACTED]"},
        {"two key words run together", "pwdpassword=x", "pwdpassword: [REDACTED]"},
        {"every occurrence", "password=a pwd=b passwd=c", "password: [REDACTED] pwd: [REDACTED] passwd: [REDACTED]"},
        {"inside a longer text", "error: password=abc at line 3", "error: password: [REDACTED] at line 3"},
        {"separator followed by blanks only", "password:   ", "password:   "},
        {"separator at the end", "password=", "password="},
        {"pwd separator at the end", "pwd:", "pwd:"},
        {"empty quoted value", "password=''", "password=''"},
        {"quoted value starting with a blank", "password = ' x'", "password = ' x'"},
        {"lone quote", "PASSWORD='", "PASSWORD='"},
        {"two quotes", "password:'\"", "password:'\""},
        {"semicolons and commas belong to the value", "password=abc;def, next", "password: [REDACTED] next"},
        {"a comma does not end the value", "password=abc,user=x", "password: [REDACTED]"},
        {"text after a closing quote stays", "passwd=\"x\"y", "passwd: [REDACTED]y"},
        {"tab and newline are white space", "password\t=\nvalue", "password: [REDACTED]"},
        {"no-break spaces are white space", "password\u00a0=\u00a0v\u00a0rest", "password: [REDACTED]\u00a0rest"},
        {"an em space ends the value", "password=v\u2003rest", "password: [REDACTED]\u2003rest"},
        {"non-ASCII letters belong to the value", "password=\u00e9\u20acx rest", "password: [REDACTED] rest"},
        {"the long s is a caseless s", "pa\u017f\u017fword=x", "password: [REDACTED]"},
        {"the long s in passwd keeps its spelling", "pa\u017fSwd=x", "pa\u017fSwd: [REDACTED]"},
        {"a lone lead byte is no long s", "pa\xc5sword=x"s, "pa\xc5sword=x"s},
        {"nothing to mask", "no secrets here", "no secrets here"},
        {"empty text", "", ""},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure.
    for (const auto& c : cases) EXPECT_EQ(mask_passwords(c.text), c.masked) << c.why << ": " << c.text;
}

TEST(Masking, HandlesMegabyteTexts) {
    // Linear time matters: error texts can be megabytes. These complete quickly; a
    // backtracking engine would not (no timing is asserted here, bench/ measures speed).
    std::string many;
    // Each round adds 13 characters, so the input is 2.6 million characters long and holds 200,000
    // separate matches.
    for (int i = 0; i < 200'000; ++i) many += "password=abc ";
    const std::string masked = mask_passwords(many);
    EXPECT_EQ(masked.size(), 200'000 * std::string("password: [REDACTED] ").size());

    // A key with ten million blanks and no separator is no match, so the text must come back
    // unchanged.
    const std::string spaces = "password" + std::string(10'000'000, ' ');
    EXPECT_EQ(mask_passwords(spaces), spaces);

    // However long the value is, it shrinks to one mark, and the text after the blank stays.
    const std::string long_value = "password=" + std::string(10'000'000, 'x') + " end";
    EXPECT_EQ(mask_passwords(long_value), "password: [REDACTED] end");

    // The lone quote between two runs of blanks opens a value that never starts, so this is the
    // long form of the "lone quote" case above.
    const std::string colons = "password:" + std::string(5'000'000, ' ') + "'" + std::string(5'000'000, ' ');
    EXPECT_EQ(mask_passwords(colons), colons);
}

}  // namespace
}  // namespace corvane::detail
