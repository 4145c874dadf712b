/*
 * Checks how transparent_data prepares a message for the SMTP DATA phase and how envelope_address
 * cuts the bare address out of a header-style one.
 */
#include "session/mail/smtp_client.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

namespace corvane::detail::mail {
namespace {

TEST(SmtpData, MessageIsMadeTransparent) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\r\nb", "a\r\nb\r\n"},
        {"a\nb\n", "a\r\nb\r\n"},
        {".hidden\r\n.\r\nx", "..hidden\r\n..\r\nx\r\n"},
        {"a\r\n.", "a\r\n..\r\n"},
        {"a\rb", "a\r\nb\r\n"},
    };
    // A line that starts with "." gets a second one, because a lone "." ends the data in SMTP.
    // Lone \r and \n become CRLF, and text that is not empty ends with one.
    for (const auto& c : cases) EXPECT_EQ(transparent_data(c.in), c.out) << c.in;
}

TEST(SmtpData, EnvelopeAddressTakesTheBracketedPartAndRefusesLineBreaks) {
    EXPECT_EQ(envelope_address("Alice <alice@x.test>"), "alice@x.test");
    EXPECT_EQ(envelope_address("bob@x.test"), "bob@x.test");
    EXPECT_THROW(envelope_address("a@x.test>\r\nRCPT TO:<evil@x.test"), ValueError);
    // Length 9 is the 8 visible characters plus the NUL, which must be refused too.
    EXPECT_THROW(envelope_address(std::string("a@x.test\0", 9)), ValueError);
    for (const char* trailing : {"a@x.test> NOTIFY=NEVER", "<a@x.test> SIZE=1", "a@x.test NOTIFY=NEVER"})
        EXPECT_THROW(envelope_address(trailing), ValueError) << trailing;
    EXPECT_EQ(envelope_address("Alice <alice@x.test>  "), "alice@x.test");
}

}  // namespace
}  // namespace corvane::detail::mail
