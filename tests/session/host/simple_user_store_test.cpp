/*
 * Exercises UserStore on its own, without a host or a connection, together with a Unicode
 * lower-casing function. A record is found by exact user name first and by e-mail in any case
 * second, and the e-mail index is kept apart from the records, so the two can disagree after a
 * user is added again. Reset codes are a third way to a record and are used up by a password
 * change. Refused changes must leave records and index as they were, and registration has to hold
 * when several threads try at once.
 */
#include <corvane/session/user_store.hpp>

#include "session/simple_host/unicode_lower.hpp"

#include <corvane/errors.hpp>
#include <corvane/password_hash.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> keys_of(const Value& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::string username_of(const std::optional<UserStoreRecord>& record) {
    return record ? record->at("username").get<std::string>() : "<none>";
}

// Lower-casing cannot go byte by byte or letter by letter: the two bytes of İ become three, and a
// capital sigma at the end of a word becomes ς instead of σ.
TEST(SimpleUserStoreLowerCase, FullUnicodeMapping) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Ann.Lee@Example.COM", "ann.lee@example.com"},
        {"ÄNNE@X.TEST", "änne@x.test"},
        {"\xC4\xB0pek@x.test", "i\xCC\x87pek@x.test"},         // İ: i and a combining dot above
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3@x", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82@x"},  // ΟΔΟΣ: a final ς
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::unicode_lower(c.in), c.want) << c.in;
    // 0xC3 opens a two-byte character that is not finished, so the text is not valid UTF-8 and is
    // refused, not passed on.
    EXPECT_THROW(detail::unicode_lower("bad\xC3"), ValueError);
}

TEST(SimpleUserStore, AddUserBuildsTheRecord) {
    struct Case {
        std::string first, middle, last;
        NamedFields extra;
        std::string want_fullname;
        std::vector<std::string> want_keys;
    };
    const std::vector<std::string> fixed{"username", "password", "email", "fullname", "first", "middle", "last"};
    auto with = [&](std::vector<std::string> more) {
        auto keys = fixed;
        keys.insert(keys.end(), more.begin(), more.end());
        return keys;
    };
    // Empty name parts are skipped, giving "Ann Lee" with one blank, and three empty ones give the
    // user name "u". A part of one blank is not empty, so it becomes the whole full name. An extra
    // fullname replaces the built "A B C" in its place and therefore adds no key.
    const std::vector<Case> cases{
        {"Ann", "", "Lee", {}, "Ann Lee", fixed},
        {"", "", "", {}, "u", fixed},
        {"", " ", "", {}, " ", fixed},
        {"A", "B", "C", {{"fullname", "Dr. C"}, {"role", "admin"}, {"age", 7}}, "Dr. C", with({"role", "age"})},
    };
    for (const auto& c : cases) {
        UserStore store;
        store.add_user("u", "pw", "Mixed@Case.Test", c.first, c.middle, c.last, c.extra);
        auto record = store.get_by_username_or_email("u");
        ASSERT_TRUE(record);
        EXPECT_EQ(keys_of(*record), c.want_keys);
        EXPECT_EQ(record->at("fullname"), c.want_fullname);
        EXPECT_EQ(record->at("email"), "Mixed@Case.Test");  // the case as given
        for (const auto& [name, value] : c.extra) EXPECT_EQ(record->at(name), value) << name;
    }
    UserStore store;
    // The e-mail is an argument of add_user already, so it cannot come in as an extra as well; the
    // call throws before the user is added.
    EXPECT_THROW(store.add_user("u", "pw", "e", "", "", "", {{"email", "x"}}), TypeError);
    EXPECT_FALSE(store.username_exists("u"));
}

TEST(SimpleUserStore, PasswordsAreStoredAsFreshBcryptHashes) {
    UserStore store;
    store.add_user("a", "same secret", "a@x.test");
    store.add_user("b", "same secret", "b@x.test");
    std::string ha = store.get_by_username_or_email("a")->at("password");
    std::string hb = store.get_by_username_or_email("b")->at("password");
    // rfind with position 0 is a prefix test: "$2b$" marks a bcrypt hash and 12 is its cost. The
    // salt is random, so equal passwords give different hashes.
    EXPECT_EQ(ha.rfind("$2b$12$", 0), 0u) << ha;
    EXPECT_NE(ha, hb);
    EXPECT_TRUE(check_password("same secret", ha));
    EXPECT_FALSE(check_password("other", ha));
}

// The test framework builds a new fixture object for each test, so changes to this store do not
// carry over.
class FilledStore : public ::testing::Test {
protected:
    void SetUp() override {
        store.add_user("Ann", "pw", "Ann.Lee@Example.test");
        // The store takes this text as an e-mail although it has no "@", which allows the overlap.
        // It lets the tests tell which of the two lookups found a record.
        store.add_user("bob", "pw", "Ann");  // bob's e-mail is Ann's user name
    }
    UserStore store;
};

TEST_F(FilledStore, LookupsByNameAndEmail) {
    struct Case {
        std::string identifier, want;
    } cases[] = {
        {"Ann", "Ann"},                    // a user name wins over another user's e-mail
        {"ann", "bob"},                    // names compare exactly: "ann" is only bob's e-mail
        {"ANN.LEE@EXAMPLE.TEST", "Ann"},   // e-mails in any case
        {"bob", "bob"},
        {"BOB", "<none>"},
        {"nobody@x.test", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(username_of(store.get_by_username_or_email(c.identifier)), c.want) << c.identifier;
    EXPECT_TRUE(store.username_exists("Ann"));
    EXPECT_FALSE(store.username_exists("ann"));
    EXPECT_TRUE(store.email_exists("ann.lee@EXAMPLE.test"));
    EXPECT_FALSE(store.email_exists("Ann.Lee"));
}

TEST_F(FilledStore, RecordsAreCopies) {
    auto copy = store.get_by_username_or_email("Ann");
    copy->erase("password");
    (*copy)["email"] = "changed";
    auto again = store.get_by_username_or_email("Ann");
    EXPECT_TRUE(again->contains("password"));
    EXPECT_EQ(again->at("email"), "Ann.Lee@Example.test");
}

TEST_F(FilledStore, AddUserAgainReplacesTheRecordAndKeepsTheOldEmailIndexed) {
    store.update_profile("Ann", {{"street", "Main"}});
    store.add_user("Ann", "pw2", "second@x.test", "Ann");
    auto record = store.get_by_username_or_email("Ann");
    EXPECT_FALSE(record->contains("street"));
    EXPECT_EQ(record->at("fullname"), "Ann");
    EXPECT_EQ(username_of(store.get_by_username_or_email("ann.lee@example.test")), "Ann");
    EXPECT_EQ(username_of(store.get_by_username_or_email("SECOND@x.test")), "Ann");
    EXPECT_TRUE(store.email_exists("ann.lee@example.test"));
}

TEST_F(FilledStore, ResetCodes) {
    store.set_reset_code("nobody@x.test", "c0");
    EXPECT_FALSE(store.get_by_reset_code("c0"));

    store.set_reset_code("ANN.LEE@example.test", "c1");
    EXPECT_EQ(username_of(store.get_by_reset_code("c1")), "Ann");
    EXPECT_EQ(username_of(store.get_by_reset_code("c1")), "Ann");  // a lookup leaves the code
    store.set_reset_code("Ann.Lee@Example.test", "c2");
    EXPECT_FALSE(store.get_by_reset_code("c1"));  // one code per user

    store.update_password("c1", "$2b$12$stale");
    EXPECT_NE(store.get_by_username_or_email("Ann")->at("password"), "$2b$12$stale");

    // The text is stored as given, so the caller must pass a finished hash. The change uses up the
    // code, which is why the same call below has no effect.
    store.update_password("c2", "$2b$12$new");
    EXPECT_EQ(store.get_by_username_or_email("Ann")->at("password"), "$2b$12$new");
    EXPECT_FALSE(store.get_by_reset_code("c2"));
    store.update_password("c2", "$2b$12$again");
    EXPECT_EQ(store.get_by_username_or_email("Ann")->at("password"), "$2b$12$new");
}

TEST_F(FilledStore, ResetCodeTakenOverByAnotherUser) {
    store.set_reset_code("ann.lee@example.test", "shared");
    store.set_reset_code("ann", "shared");  // bob's e-mail
    EXPECT_EQ(username_of(store.get_by_reset_code("shared")), "bob");
}

TEST_F(FilledStore, UpdateProfileOfAnUnknownUserChangesNothing) {
    // Quotes and escapes in the message depend on the name: an apostrophe switches to double
    // quotes, and a tab and a backslash appear in escaped form.
    struct Case {
        std::string name, message;
    } cases[] = {
        {"carl", "User 'carl' not found"},
        {"o'neil", "User \"o'neil\" not found"},
        {"a\tb\\", "User 'a\\tb\\\\' not found"},
    };
    for (const auto& c : cases) {
        try {
            // The field is Ann's address, so an update that touched the index before looking for
            // the user would show up in the last check.
            store.update_profile(c.name, {{"email", "ann.lee@example.test"}});
            ADD_FAILURE() << "no LookupError for " << c.name;
        } catch (const LookupError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(username_of(store.get_by_username_or_email("ann.lee@example.test")), "Ann");
}

TEST_F(FilledStore, UpdateProfileWritesFieldsInPlaceAndReindexesTheEmail) {
    store.update_profile("Ann", {{"street", "Main"}, {"first", "Anna"}});
    auto record = store.get_by_username_or_email("Ann");
    EXPECT_EQ(keys_of(*record), (std::vector<std::string>{"username", "password", "email", "fullname", "first",
                                                          "middle", "last", "street"}));
    EXPECT_EQ(record->at("first"), "Anna");
    EXPECT_TRUE(store.email_exists("ann.lee@example.test"));  // no e-mail given: index untouched

    store.update_profile("Ann", {{"email", "New@X.test"}});
    EXPECT_EQ(username_of(store.get_by_username_or_email("new@x.TEST")), "Ann");
    EXPECT_FALSE(store.email_exists("ann.lee@example.test"));

    // Bob's e-mail "ann" is not Ann's to take: refused, and nothing changes.
    EXPECT_THROW(store.update_profile("Ann", {{"first", "Taker"}, {"email", "ANN"}}), LookupError);
    EXPECT_EQ(username_of(store.get_by_username_or_email("ann")), "bob");
    EXPECT_EQ(store.get_by_username_or_email("Ann")->at("first"), "Anna");
    EXPECT_THROW(store.update_profile("Ann", {{"username", "x"}}), TypeError);
}

TEST(SimpleUserStore, EmailChangeRemovesOnlyTheOldestIndexEntry) {
    UserStore store;
    store.add_user("u", "pw", "first@x.test");
    store.add_user("u", "pw", "second@x.test");
    store.add_user("v", "pw", "first@x.test");  // overwritten in place: keeps its early position
    store.add_user("u", "pw", "first@x.test");  // back to u, still the oldest entry
    store.update_profile("u", {{"email", "third@x.test"}});
    EXPECT_FALSE(store.email_exists("first@x.test"));
    EXPECT_TRUE(store.email_exists("second@x.test"));
    EXPECT_EQ(username_of(store.get_by_username_or_email("third@x.test")), "u");

    // Re-adding its only entry changes nothing but its age.
    store.update_profile("v", {{"email", "v@x.test"}});
    store.update_profile("v", {{"email", "V@X.TEST"}});
    EXPECT_EQ(username_of(store.get_by_username_or_email("v@x.test")), "v");
}

TEST(SimpleUserStore, AddNewUserRefusesTakenNamesAndEmails) {
    UserStore store;
    store.add_new_user("ann", "pw", "Ann@x.test", "Ann", "", "Lee");
    EXPECT_EQ(store.get_by_username_or_email("ann")->at("fullname"), "Ann Lee");
    struct Case {
        // The name is also compared with known e-mails: otherwise a new user could be named like
        // Ann's address and be found in her place, as names win in a lookup.
        std::string username, email, error;
    } cases[] = {{"ann", "other@x.test", "User already exists"},
                 {"ANN@x.test", "other@x.test", "User already exists"},  // another user's e-mail, any case
                 {"bob", "ANN@X.TEST", "Email already registered"}};
    for (const auto& c : cases) {
        try {
            store.add_new_user(c.username, "pw", c.email);
            ADD_FAILURE() << "no LookupError";
        } catch (const LookupError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_FALSE(store.username_exists("bob"));
}

TEST(SimpleUserStore, ConcurrentRegistrationsOfOneNameLeaveOneWinner) {
    // Each registration hashes for a while between its first check and its addition, so
    // without a second check under the lock every one of them would win.
    for (bool same_name : {true, false}) {
        UserStore store;
        std::atomic<int> added{0}, refused{0};
        std::vector<std::thread> threads;
        // Each thread takes its own copy of i, since the loop moves on while it runs. The rest is
        // captured by reference, which holds because the threads are joined before the round ends.
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&, i] {
                std::string name = same_name ? "taken" : "user" + std::to_string(i);
                // One thing collides per round: six addresses with one name, then six names with
                // one address.
                std::string email = same_name ? "e" + std::to_string(i) + "@x.test" : "Same@x.test";
                try {
                    store.add_new_user(name, "pw", email);
                    ++added;
                } catch (const LookupError&) {
                    ++refused;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(added, 1) << same_name;
        EXPECT_EQ(refused, 5) << same_name;
    }
}

}  // namespace
}  // namespace corvane
