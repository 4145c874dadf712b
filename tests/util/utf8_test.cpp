#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

using namespace std::string_literals;

TEST(Utf8, FindsTheFirstIllFormedByte) {
    struct Case {
        std::string text;
        std::size_t bad;  // npos: valid
    };
    constexpr auto ok = std::string::npos;
    const std::vector<Case> cases = {
        {"", ok},
        {"plain ascii text, longer than eight bytes", ok},
        {"\u00e9\u20ac\U0001F600\U0010FFFF\uD7FF\uE000", ok},
        {"\x80"s, 0},                              // lone continuation byte
        {"abc\xc3"s, 3},                           // truncated at the end
        {"abcdefghi\xc3\x28"s, 9},                 // after an ASCII chunk
        {"\xc0\xaf"s, 0},                          // overlong two-byte form
        {"\xc1\xbf"s, 0},
        {"\xe0\x80\xaf"s, 0},                      // overlong three-byte form
        {"\xf0\x80\x80\xaf"s, 0},                  // overlong four-byte form
        {"x\xed\xa0\x80"s, 1},                     // UTF-16 surrogate
        {"\xf4\x90\x80\x80"s, 0},                  // above U+10FFFF
        {"\xf5\x80\x80\x80"s, 0},
        {"\xff"s, 0},
        {"\xe2\x82"s, 0},                          // truncated three-byte form
        {"\xe2\x82\x41"s, 0},                      // bad third byte
    };
    for (const auto& c : cases) {
        const auto expected = c.bad == ok ? c.text.size() : c.bad;
        EXPECT_EQ(first_invalid_utf8(c.text), expected) << testing::PrintToString(c.text);
    }
}

// Plain ASCII is settled by whole words, overlapping at the tail: a byte above ASCII must be
// seen wherever it stands, in texts of every length around the word sizes.
TEST(Utf8, AByteAboveAsciiIsFoundWhereverItStands) {
    for (std::size_t n = 1; n <= 17; ++n) {
        for (std::size_t k = 0; k < n; ++k) {
            std::string text(n, 'a');
            text[k] = '\x80';
            EXPECT_EQ(first_invalid_utf8(text), k) << "length " << n;
        }
    }
}

}  // namespace
}  // namespace corvane::detail
