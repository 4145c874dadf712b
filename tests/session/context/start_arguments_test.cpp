#include "session/context/start_arguments.hpp"

#include <gtest/gtest.h>

namespace corvane::detail {
namespace {

TEST(SessionExpiryText, OnlyAWholeValidDateTimeGivesAnExpiry) {
    struct Case {
        std::string text;
        std::string iso;  // empty: no expiry
    };
    const std::vector<Case> cases{
        {"2030-01-02 03:04:05", "2030-01-02T03:04:05"},
        {"2028-02-29 23:59:59", "2028-02-29T23:59:59"},  // a leap day
        {"2030-1-2 3:4:5", "2030-01-02T03:04:05"},       // fields without leading zeros
        {"2030-02-30 10:00:00", ""},                     // a day that does not exist
        {"2029-02-29 10:00:00", ""},                     // not a leap year
        {"2030-13-01 10:00:00", ""},
        {"2030-01-01 24:00:00", ""},
        {"2030-01-01 10:60:00", ""},
        {"2030-01-01 10:00:60", ""},
        {"2030-01-02 03:04", ""},       // no seconds
        {"2030-01-02T03:04:05", ""},    // a letter between date and time
        {"2030-01-02 03:04:05 ", ""},   // trailing text
        {" 2030-01-02 03:04:05", ""},
        {"2030-01-02", ""},
        {"", ""},
        {"30-01-02 03:04:05", ""},
    };
    for (const auto& c : cases) {
        auto t = parse_session_expiry(c.text);
        if (c.iso.empty()) {
            EXPECT_FALSE(t) << "'" << c.text << "' gave " << t->iso();
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(t->iso(), c.iso) << c.text;
        }
    }
}

TEST(PeerText, SplitsIntoTypeHostAndPort) {
    struct Case {
        std::string peer;
        OptionalText type, host, port;
    };
    const std::vector<Case> cases{
        {"tcp:127.0.0.1:50000", "tcp", "127.0.0.1", "50000"},
        {"tcp:127.0.0.1", "tcp", "127.0.0.1", std::nullopt},
        {"localhost", std::nullopt, "localhost", std::nullopt},
        {"", std::nullopt, "", std::nullopt},
        // An IPv6 address holds colons of its own: only the first three pieces count.
        {"tcp:::1:8080", "tcp", "", ""},
        {"tcp:fe80:0:1:9", "tcp", "fe80", "0"},
        {"::", "", "", ""},
        {"tcp::", "tcp", "", ""},
    };
    for (const auto& c : cases) {
        auto p = split_peer(c.peer);
        EXPECT_EQ(p.host_type, c.type) << c.peer;
        EXPECT_EQ(p.host, c.host) << c.peer;
        EXPECT_EQ(p.port, c.port) << c.peer;
    }
}

}  // namespace
}  // namespace corvane::detail
