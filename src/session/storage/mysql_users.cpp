// MySQLSessionStorage: user accounts and password-reset codes (user, address).

#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/storage/connection_pool.hpp"

#include <corvane/dbtidy/access.hpp>

namespace corvane {

using dbtidy::Access;

namespace {

// Ends with an opening backtick for sql(). It includes the password column, so rows returned to
// callers carry the stored hash.
constexpr std::string_view user_columns =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,`sm_img`,"
    "`username` FROM `";
// The columns of user_columns plus the reset code, which the ordinary lookup by name or email
// therefore does not return.
constexpr std::string_view reset_user_columns =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,"
    "`reset_password_request_code`,`sm_img`,`username` FROM `";

// Treats an absent text and an empty one alike when deciding whether there is an address to store.
bool non_empty(const OptionalText& t) { return t && !t->empty(); }

}  // namespace

// Tries the username first and queries by email only when that finds nothing. If one user's name
// equals another user's email, the owner of the name is returned.
std::optional<Value> MySQLSessionStorage::get_user_by_username_or_email(const std::string& username_or_email) {
    auto c = conn();
    for (const char* column : {"username", "email"}) {
        auto rows = Access::iter_object(
            Access::search(*c, sql(user_columns, "`.user"), 0, {{column, username_or_email}}));
        if (!rows.empty()) return std::move(rows.front());
    }
    return std::nullopt;
}

// Finds a user only while the code is pending, since update_user_password_by_reset_code sets the
// column to NULL.
std::optional<Value> MySQLSessionStorage::get_user_by_reset_code(const std::string& reset_code) {
    auto c = conn();
    auto rows = Access::iter_object(Access::search(*c, sql(reset_user_columns, "`.user"), 0,
                                                   {{"reset_password_request_code", reset_code}}));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Writes the optional address and the user under one commit, so a failed user insert also rolls
// back the address before the exception goes on to the caller. Returns the new user's id as text.
std::string MySQLSessionStorage::create_user(const std::string& username, const std::string& hashed_password,
                                             const std::string& email, const OptionalText& first,
                                             const OptionalText& middle, const OptionalText& last,
                                             const OptionalText& street, const OptionalText& city,
                                             const OptionalText& country) {
    auto c = conn();
    try {
        std::optional<std::uint64_t> address_id;
        // One of the three fields is enough to create the row. With none of them address_id stays
        // empty and the user has no linked address.
        if (non_empty(street) || non_empty(city) || non_empty(country)) {
            // Inserted first because the user row stores its id. zip and line2 are not parameters
            // of this method and start as null.
            address_id = Access::insert_one(
                *c, sql("INSERT INTO `", "`.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)"),
                {street, city, country, nullptr, nullptr});
        }
        // The full name is stored beside its parts, so code that changes a part must write it
        // again, as update_user_profile does. Both image columns start as null.
        auto id = Access::insert_one(
            *c,
            sql("INSERT INTO `",
                "`.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,`middle`,`password`,`sm_img`,"
                "`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)"),
            {address_id, email, first, full_name(first, middle, last), last, nullptr, middle, hashed_password,
             nullptr, username});
        c->commit();
        return std::to_string(id);
    } catch (...) {
        c->rollback();
        throw;
    }
}

// One statement sets the password and clears the code, so a code works only once. A code that
// matches no row changes nothing and raises no error.
void MySQLSessionStorage::update_user_password_by_reset_code(const std::string& reset_code,
                                                             const std::string& hashed_password) {
    update_and_commit(
        "`.user SET password=%s, reset_password_request_code=NULL WHERE reset_password_request_code=%s",
        {hashed_password, reset_code});
}

// Replaces an earlier code, which then no longer finds the user. An email that matches nobody is
// not reported.
void MySQLSessionStorage::set_user_reset_code(const std::string& email, const std::string& reset_code) {
    update_and_commit("`.user SET reset_password_request_code=%s WHERE email=%s", {reset_code, email});
}

}  // namespace corvane
