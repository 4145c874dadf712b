#pragma once
// Settings of the servers that scripts/test.sh starts on loopback (MariaDB, SMTP, IMAP).
// A test that needs one calls CORVANE_REQUIRE_SETTING: without the setting it is skipped, or
// fails when CORVANE_REQUIRE_TEST_SERVERS=1 (as in scripts/test.sh and CI).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvane::test {

inline bool servers_required() {
    const char* v = std::getenv("CORVANE_REQUIRE_TEST_SERVERS");
    return v && std::string(v) == "1";
}

inline std::string setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace corvane::test

#define CORVANE_REQUIRE_SETTING(name)                                                           \
    do {                                                                                        \
        if (::corvane::test::setting(name).empty()) {                                           \
            if (::corvane::test::servers_required()) FAIL() << "test server setting " name " is not set"; \
            GTEST_SKIP() << "test server setting " name " is not set (run scripts/test.sh)";    \
        }                                                                                       \
    } while (0)
