/*
 * Checks the text that plain_message and alternative_message build from a header list and one or
 * more bodies. Plain ASCII messages are compared character by character, so header order and CRLF
 * line ends are part of the contract. Folded headers are instead unfolded and compared with their
 * input, which shows that no text gets lost. The last test expects both builders to refuse a
 * header value that could begin a line of its own.
 */
#include "session/mail/mime.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

namespace corvane::detail::mail {
namespace {

const std::vector<Header> headers{{"Subject", "Hello"}, {"From", "me@x.test"}, {"To", "a@x.test;b@x.test"}};

TEST(Mime, PlainMessagePutsMimeHeadersFirstThenTheGivenOnesInOrder) {
    // The bare \n inside the body becomes \r\n, but a 7bit body gets no line end after its last
    // line.
    EXPECT_EQ(plain_message(headers, "line 1\nline 2"),
              "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "Subject: Hello\r\n"
              "From: me@x.test\r\n"
              "To: a@x.test;b@x.test\r\n"
              "\r\n"
              "line 1\r\nline 2");
}

TEST(Mime, NonAsciiTextIsUtf8Base64AndHeadersBecomeEncodedWords) {
    std::string text = plain_message({{"Subject", "Grüße"}}, "Grüße");
    EXPECT_NE(text.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    // "Grüße" is 7 bytes in UTF-8, so base64 gives 12 characters with two "=" as padding; the
    // encoded word and the body carry the same 12.
    EXPECT_NE(text.find("Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nR3LDvMOfZQ==\r\n"), std::string::npos);
}

TEST(Mime, LongHeadersAreFoldedWithoutLosingText) {
    std::string subject;
    for (int i = 0; i < 30; ++i) subject += "word" + std::to_string(i) + " ";
    // Without its last blank the subject has 10 * 6 + 20 * 7 - 1 = 199 characters, far too long
    // for one line of 78.
    subject.pop_back();
    std::string text = plain_message({{"Subject", subject}}, "");
    std::string header = text.substr(text.find("Subject: "));
    header = header.substr(0, header.find("\r\n\r\n"));
    for (std::size_t at = 0, next; at < header.size(); at = next + 2) {
        // On the last line find gives npos; min turns that into the header's end, and the + 2 step
        // then ends the loop.
        next = std::min(header.find("\r\n", at), header.size());
        EXPECT_LE(next - at, 78u);
    }
    std::string unfolded = header;
    // Only the CRLF goes: the blank that starts a continuation line has to be the subject's own.
    // For the list below, the fold adds a blank, so three characters are erased.
    for (std::size_t p; (p = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(p, 2);
    EXPECT_EQ(unfolded, "Subject: " + subject);

    // A long recipient list joined by ";" has no blank to fold at: it folds after a ";".
    std::string to;
    for (int i = 0; i < 150; ++i) to += (i ? ";" : "") + ("user-" + std::to_string(i) + "@example.test");
    text = plain_message({{"To", to}}, "");
    header = text.substr(text.find("To: "));
    header = header.substr(0, header.find("\r\n\r\n"));
    for (std::size_t at = 0, next; at < header.size(); at = next + 2) {
        next = std::min(header.find("\r\n", at), header.size());
        EXPECT_LE(next - at, 998u);
    }
    unfolded = header;
    for (std::size_t p; (p = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(p, 3);
    EXPECT_EQ(unfolded, "To: " + to);
}

TEST(Mime, AlternativeHoldsThePartsInOrderBetweenBoundaries) {
    std::string text = alternative_message(headers, {{"plain", "plain body"}, {"html", "<p>html</p>"}});
    std::string start = "Content-Type: multipart/alternative; boundary=\"";
    // rfind from position 0 is a "starts with" test. It is an ASSERT because the boundary is cut
    // out by position next.
    ASSERT_EQ(text.rfind(start, 0), 0u);
    std::string boundary = text.substr(start.size(), text.find('"', start.size()) - start.size());
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
              "MIME-Version: 1.0\r\nSubject: Hello\r\nFrom: me@x.test\r\nTo: a@x.test;b@x.test\r\n\r\n"
              "--" + boundary + "\r\n"
              "Content-Type: text/plain; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\n\r\nplain body\r\n"
              "--" + boundary + "\r\n"
              "Content-Type: text/html; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\n\r\n<p>html</p>\r\n"
              "--" + boundary + "--\r\n");
}

TEST(Mime, HeaderValuesWithLineBreaksOrNulAreRefused) {
    // The explicit length 3 keeps the NUL; built from the bare literal, the string would end after
    // "a".
    for (std::string bad : std::vector<std::string>{"a\r\nBcc: x@y", "a\nBcc: x@y", "a\rb", std::string("a\0b", 3)}) {
        EXPECT_THROW(plain_message({{"Subject", bad}}, "body"), ValueError);
        EXPECT_THROW(alternative_message({{"To", bad}}, {{"plain", "body"}}), ValueError);
    }
}

}  // namespace
}  // namespace corvane::detail::mail
