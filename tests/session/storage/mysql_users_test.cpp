/*
 * Runs the account side of MySQLSessionStorage on a real schema: creating and finding users,
 * password reset codes, and reading and overwriting profiles. An address is a row of its own,
 * linked through the user's address_id, so several tests count address rows to see whether one was
 * created, reused or left out. Users and Profiles are aliases of one fixture, and each test starts
 * from a new schema, so no test relies on the users of another.
 */
#include "mysql_fixture.hpp"

#include <corvane/errors.hpp>

namespace corvane {
namespace {

using Users = test::MySQLFixture;
using Profiles = test::MySQLFixture;

// Lists the keys in the map's iteration order. Comparing the result with a full list therefore
// catches a missing key, an extra one and a changed order; the profile lists are not alphabetical,
// so that order matters.
std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (auto& [k, v] : map.items()) keys.push_back(k);
    return keys;
}

TEST_F(Users, CreateAndLookUp) {
    auto ann = storage_->create_user("ann", "$2b$12$hash-of-ann", "ann@example.org", "Ann", std::nullopt, "Lee");
    // After the three name parts come street, city and country. Bob has no street and an empty
    // city, and the checks below expect NULL and "" to stay distinct in the address row.
    auto bob = storage_->create_user("bob", "$2b$12$hash-of-bob", "ann", "Bob", "", "Ray", std::nullopt, "", "Peru");
    EXPECT_EQ(ann, query("SELECT id FROM `%S`.user WHERE username='ann'").at(0)["id"].dump());
    EXPECT_NE(ann, bob);

    auto rec = storage_->get_user_by_username_or_email("ann@example.org");
    ASSERT_TRUE(rec);
    EXPECT_EQ(keys_of(*rec), (std::vector<std::string>{"address_id", "email", "first", "fullname", "id", "last", "lg_img",
                                                       "middle", "password", "sm_img", "username"}));
    EXPECT_EQ((*rec)["username"], "ann");
    // The missing middle name leaves no double blank, and neither does bob's empty one in "Bob
    // Ray" below.
    EXPECT_EQ((*rec)["fullname"], "Ann Lee");
    EXPECT_EQ((*rec)["password"], "$2b$12$hash-of-ann");
    EXPECT_TRUE((*rec)["address_id"].is_null());
    EXPECT_TRUE((*rec)["lg_img"].is_null());
    // "ann" is ann's user name and bob's e-mail: the user name wins.
    EXPECT_EQ((*storage_->get_user_by_username_or_email("ann"))["username"], "ann");
    EXPECT_FALSE(storage_->get_user_by_username_or_email("nobody"));

    auto bob_rec = *storage_->get_user_by_username_or_email("bob");
    EXPECT_EQ(bob_rec["fullname"], "Bob Ray");
    auto address = query("SELECT street, city, country, zip, line2 FROM `%S`.address WHERE id=%s", {bob_rec["address_id"]});
    ASSERT_EQ(address.size(), 1u);
    EXPECT_TRUE(address[0]["street"].is_null());
    EXPECT_EQ(address[0]["city"], "");
    EXPECT_EQ(address[0]["country"], "Peru");
    EXPECT_TRUE(address[0]["zip"].is_null());
    EXPECT_TRUE(address[0]["line2"].is_null());
    // The one row is bob's: ann was created without any address part, so her address_id is null.
    EXPECT_EQ(count("address"), 1);
}

TEST_F(Users, RefusedInsertLeavesNoAddressAndNoValueInTheError) {
    storage_->create_user("ann", "h", "ann@example.org");
    try {
        // The e-mail differs, so the user name is the key that collides. The street calls for an
        // address row, which must not outlive the refused user.
        storage_->create_user("ann", "h2", "other@example.org", std::nullopt, std::nullopt, std::nullopt, "Main St");
        FAIL() << "duplicate accepted";
    } catch (const dbtidy::IntegrityError& e) {
        // The server's own text for error 1062 quotes the duplicate value. The expected text keeps
        // the code, the SQL state and the key name but not "ann".
        EXPECT_EQ(std::string(e.what()), "1062 (23000): Duplicate entry for key 'uq_username'");
    }
    EXPECT_EQ(count("address"), 0);
    EXPECT_EQ(count("user"), 1);
    EXPECT_EQ(storage_->idle_connections(), 1u);
}

TEST_F(Users, ResetCodesWorkOnceAndOnlyTheNewest) {
    storage_->create_user("ann", "old-hash", "ann@example.org");
    // An e-mail that no user has raises no error, and the code is not stored anywhere it could be
    // found.
    storage_->set_user_reset_code("nobody@example.org", "code-0");
    EXPECT_FALSE(storage_->get_user_by_reset_code("code-0"));
    storage_->set_user_reset_code("ann@example.org", "code-1");
    // A user holds one code at a time: the second call replaces code-1, which then finds nobody.
    storage_->set_user_reset_code("ann@example.org", "code-2");
    EXPECT_FALSE(storage_->get_user_by_reset_code("code-1"));
    auto rec = storage_->get_user_by_reset_code("code-2");
    ASSERT_TRUE(rec);
    EXPECT_EQ(keys_of(*rec), (std::vector<std::string>{"address_id", "email", "first", "fullname", "id", "last", "lg_img",
                                                       "middle", "password", "reset_password_request_code", "sm_img",
                                                       "username"}));
    EXPECT_EQ((*rec)["reset_password_request_code"], "code-2");
    // Using the code sets the password and clears the code in the same call. The repeat with
    // "third-hash" therefore matches no user and quietly changes nothing.
    storage_->update_user_password_by_reset_code("code-2", "new-hash");
    EXPECT_EQ((*storage_->get_user_by_username_or_email("ann"))["password"], "new-hash");
    EXPECT_FALSE(storage_->get_user_by_reset_code("code-2"));
    storage_->update_user_password_by_reset_code("code-2", "third-hash");
    EXPECT_EQ((*storage_->get_user_by_username_or_email("ann"))["password"], "new-hash");
}

TEST_F(Profiles, ReadJoinsTheAddress) {
    storage_->create_user("ann", "h", "ann@example.org", "Ann", std::nullopt, "Lee");
    storage_->create_user("bob", "h", "bob@example.org", std::nullopt, std::nullopt, std::nullopt, "Main St", "Lima");
    auto ann = storage_->get_user_profile("ANN");  // the collation ignores case; the name is echoed as asked
    ASSERT_TRUE(ann);
    EXPECT_EQ(keys_of(*ann), (std::vector<std::string>{"id", "username", "email", "fullname", "first", "middle", "last",
                                                       "street", "city", "country", "zip", "line2", "create_time",
                                                       "sm_img", "lg_img", "active", "expiry_time", "signature"}));
    EXPECT_EQ((*ann)["username"], "ANN");
    EXPECT_EQ((*ann)["fullname"], "Ann Lee");
    // Creation alone makes a user active; create_user was given no such argument.
    EXPECT_EQ((*ann)["active"], 1);
    EXPECT_TRUE(dbtidy::DateTime::parse((*ann)["create_time"].get<std::string>()));
    for (const char* key : {"street", "city", "country", "zip", "line2", "expiry_time", "signature"})
        EXPECT_TRUE((*ann)[key].is_null()) << key;
    auto bob = *storage_->get_user_profile("bob");
    EXPECT_EQ(bob["street"], "Main St");
    EXPECT_EQ(bob["city"], "Lima");
    EXPECT_FALSE(storage_->get_user_profile("nobody"));
}

TEST_F(Profiles, UpdateOverwritesEveryField) {
    storage_->create_user("ann", "h", "ann@example.org", "Ann", std::nullopt, "Lee");
    // Only a zip code: no address is stored, yet the answer echoes it.
    auto result = storage_->update_user_profile("ann", {.first = "Ann", .email = "a@x.org", .zip_code = "1010", .line2 = "2nd"});
    // The answer holds the fields an update writes. Compared with get_user_profile it lacks id,
    // create_time, active, expiry_time and signature.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"username", "email", "fullname", "first", "middle", "last",
                                                         "street", "city", "country", "zip", "line2", "sm_img", "lg_img"}));
    EXPECT_EQ(result["zip"], "1010");
    EXPECT_EQ(result["fullname"], "Ann");
    EXPECT_EQ(count("address"), 0);
    // Neither the zip code nor line2 brings an address row into being, so the user stays unlinked.
    EXPECT_TRUE(query("SELECT address_id FROM `%S`.user").at(0)["address_id"].is_null());
    // A city creates the address; the next update overwrites that same row.
    storage_->update_user_profile("ann", {.city = "Lima", .zip_code = "15001"});
    // The id is kept for the comparison below. A count of 1 would also hold if the old row were
    // deleted and a new one inserted; an equal id rules that out.
    auto address_id = query("SELECT address_id FROM `%S`.user").at(0)["address_id"];
    storage_->update_user_profile("ann", {.street = "Av. 1", .country = "Peru"});
    EXPECT_EQ(count("address"), 1);
    EXPECT_EQ(query("SELECT address_id FROM `%S`.user").at(0)["address_id"], address_id);
    auto p = *storage_->get_user_profile("ann");
    EXPECT_EQ(p["street"], "Av. 1");
    // City and zip were set by the update before. The last one did not name them, so they are now
    // NULL: an update replaces the whole profile and does not merge into it.
    EXPECT_TRUE(p["city"].is_null());
    EXPECT_TRUE(p["zip"].is_null());
    EXPECT_FALSE(query("SELECT update_time FROM `%S`.user").at(0)["update_time"].is_null());
    // Only the user name: everything is cleared, the full name is the empty text.
    auto cleared = storage_->update_user_profile("ann", {});
    EXPECT_EQ(cleared["fullname"], "");
    p = *storage_->get_user_profile("ann");
    // Street and country are in this list because clearing must also reach the address row that is
    // already linked.
    for (const char* key : {"email", "first", "last", "street", "country", "sm_img", "lg_img"}) EXPECT_TRUE(p[key].is_null()) << key;
    EXPECT_EQ(p["fullname"], "");
}

TEST_F(Profiles, UnknownUserIsALookupErrorAndChangesNothing) {
    try {
        // A city is enough to create an address for a known user, so the count of 0 below shows
        // that none is left behind for an unknown one.
        storage_->update_user_profile("nobody", {.city = "Lima"});
        FAIL();
    } catch (const LookupError& e) {
        EXPECT_EQ(std::string(e.what()), "User 'nobody' not found");
    }
    EXPECT_EQ(count("address"), 0);
    // The connection is back in the pool even though the update ended in an exception.
    EXPECT_EQ(storage_->idle_connections(), 1u);
}

}  // namespace
}  // namespace corvane
