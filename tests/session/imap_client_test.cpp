/*
 * Checks that a folder name or message number cannot carry extra IMAP commands: names are quoted
 * or refused, and numbers must form a sequence set.
 */
#include "session/mail/imap_client.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

namespace corvane::detail::mail {
namespace {

TEST(ImapSafety, FolderNamesAreQuoted) {
    EXPECT_EQ(imap_quoted("folder", "INBOX"), "\"INBOX\"");
    EXPECT_EQ(imap_quoted("folder", "a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    // The explicit length 2 keeps the NUL, where a plain literal would end before it.
    for (std::string bad : std::vector<std::string>{"a\r\nA1 DELETE INBOX", "a\n", std::string("a\0", 2), "Grüße"})
        EXPECT_THROW(imap_quoted("folder", bad), ValueError) << bad;
}

TEST(ImapSafety, OnlySequenceSetsAreMessageNumbers) {
    for (std::string good : {"1", "42", "*", "1:4", "2,5:*", "1,2,3"})
        EXPECT_NO_THROW(check_message_set(good)) << good;
    for (std::string bad : {"", "0", "01", "1 (BODY[])", "1\r\nA9 LOGOUT", "1:", ",1", "1,,2", "-1", "a"})
        EXPECT_THROW(check_message_set(bad), ValueError) << bad;
}

}  // namespace
}  // namespace corvane::detail::mail
