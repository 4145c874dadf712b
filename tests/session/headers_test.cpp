/*
 * Checks on raw message text that replace_header changes the first matching header and nothing
 * else, and that unsuitable input is refused with an exception.
 */
#include "session/mail/headers.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

namespace corvane::detail::mail {
namespace {

TEST(Headers, ReplaceKeepsPlaceOrderOtherHeadersAndBody) {
    const std::string raw =
        "Received: by x\r\n\tfolded on\r\n"
        "from: Old <old@x.test>\r\n"
        "Subject: Hi\r\n"
        "To: first@x.test,\r\n second@x.test\r\n"
        "Cc: c@x.test\r\n"
        "To: later@x.test\r\n"
        "\r\n"
        "From: not a header\r\nTo: nor this\r\n";
    // "From" matches the lower-case "from:", whose spelling is kept. The folded second line of the
    // first To goes with its old value, while the later To stays.
    std::string out = replace_header(replace_header(raw, "From", "new@x.test"), "To", "dest@x.test");
    EXPECT_EQ(out,
              "Received: by x\r\n\tfolded on\r\n"
              "from: new@x.test\r\n"
              "Subject: Hi\r\n"
              "To: dest@x.test\r\n"
              "Cc: c@x.test\r\n"
              "To: later@x.test\r\n"
              "\r\n"
              "From: not a header\r\nTo: nor this\r\n");
}

TEST(Headers, MissingHeaderIsAKeyErrorEvenWhenTheBodyNamesIt) {
    try {
        replace_header("From: a@x.test\r\nSubject: s\r\n\r\nTo: body@x.test\r\n", "To", "d@x.test");
        FAIL() << "no KeyError";
    } catch (const KeyError& e) {
        EXPECT_EQ(describe(e), "KeyError: 'To'");
    }
    // Empty text has no headers, so it fails in the same way.
    EXPECT_THROW(replace_header("", "From", "a@x.test"), KeyError);
}

TEST(Headers, ReplacementValueMustBeOneLine) {
    // The line break would let the value add a Bcc header of its own.
    EXPECT_THROW(replace_header("To: a@x.test\r\n\r\n", "To", "d@x.test\r\nBcc: e@x.test"), ValueError);
    EXPECT_NO_THROW(check_header_value("subject", "plain text"));
}

}  // namespace
}  // namespace corvane::detail::mail
