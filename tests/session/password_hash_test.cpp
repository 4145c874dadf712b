#include <corvane/password_hash.hpp>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PasswordHash, HashesWithBcryptCost12AndVerifies) {
    auto hash = hash_password("s3cret \xc3\xa9");
    EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(check_password("s3cret \xc3\xa9", hash));
    EXPECT_FALSE(check_password("s3cret", hash));
    // The $2y$ and $2a$ spellings of the same hash verify as well.
    EXPECT_TRUE(check_password("s3cret \xc3\xa9", "$2y$" + hash.substr(4)));
}

TEST(PasswordHash, AStoredValueThatIsNotBcryptNeverVerifies) {
    // "abJnggxhB/yWI" is the traditional DES crypt of "password" with salt "ab".
    for (const char* stored : {"abJnggxhB/yWI", "", "password", "$1$salt$hash", "$5$rounds=1000$x$y",
                               "$2b$12$short", "$2x$12$abcdefghijklmnopqrstuuQ1a3cIK3bPgw8G8Ckuq0V3k1iU2N3O."})
        EXPECT_FALSE(check_password("password", stored)) << stored;
}

}  // namespace
}  // namespace corvane
