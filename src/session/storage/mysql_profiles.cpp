// MySQLSessionStorage: user profiles (user joined with address).

#include <corvane/session/storage/mysql_session_storage.hpp>

#include "session/host/text_argument.hpp"
#include "session/storage/connection_pool.hpp"
#include "session/storage/quoted_literal.hpp"

#include <corvane/dbtidy/access.hpp>
#include <corvane/errors.hpp>

namespace corvane {

using dbtidy::Access;

namespace {

// An absent text and an empty one count alike, so a field sent as "" does not by itself cause an
// address row.
bool non_empty(const OptionalText& t) { return t && !t->empty(); }

// Uses find on a const row, so a column that is not there reads as null and the lookup never adds
// a key.
Value column(const Value& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() ? Value(nullptr) : *it;
}

}  // namespace

// The outer join keeps a user who has no address: the address fields then come back null, and
// nullopt means only that no user has this name.
std::optional<Value> MySQLSessionStorage::get_user_profile(const std::string& username) {
    auto c = conn();
    // The schema name is needed twice. sql() puts it before `.user, and the second one is joined
    // on by hand before `.address, while the username travels as a parameter.
    std::string statement =
        sql("SELECT u.id, u.email, u.create_time, u.fullname, u.`first`, u.middle, u.`last`, u.sm_img, u.lg_img, "
            "a.street, a.city, a.country, a.zip, a.line2, u.`active`, u.expiry_time, u.signature FROM `",
            "`.user u LEFT OUTER JOIN `") +
        use_schema_name() + "`.address a ON u.address_id = a.id WHERE u.username = %s";
    auto rows = Access::iter_object(Access::select(*c, statement, 0, {username}));
    if (rows.empty()) return std::nullopt;
    const Value& row = rows.front();
    Value profile = Value::object();
    profile["id"] = column(row, "id");
    // Taken from the argument, since the statement does not select the username column.
    profile["username"] = username;
    for (const char* key : {"email", "fullname", "first", "middle", "last", "street", "city", "country", "zip",
                            "line2", "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"})
        profile[key] = column(row, key);
    return profile;
}

Value MySQLSessionStorage::update_user_profile(const OptionalText& absent_or_name, const ProfileFields& f) {
    const std::string& username = detail::text_argument(absent_or_name, "username");  // before a connection is taken
    auto c = conn();
    try {
        std::string lookup = sql("SELECT u.id, u.address_id FROM `", "`.user u LEFT OUTER JOIN `") +
                             use_schema_name() + "`.address a ON u.address_id = a.id WHERE u.username = %s";
        auto rows = Access::iter_object(Access::select(*c, lookup, 0, {username}));
        if (rows.empty()) throw LookupError("User " + detail::quoted_literal(username) + " not found");
        std::string fullname = full_name(f.first, f.middle, f.last);
        Value address_id = column(rows.front(), "address_id");
        if (address_id.is_null()) {
            if (non_empty(f.street) || non_empty(f.city) || non_empty(f.country))
                address_id = Access::insert_one(
                    *c,
                    sql("INSERT INTO `", "`.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)"),
                    {f.street, f.city, f.country, f.zip_code, f.line2});
        } else {
            Access::update_one(
                *c,
                sql("UPDATE `",
                    "`.address SET `street`=%s,`city`=%s,`country`=%s,`zip`=%s,`line2`=%s WHERE `id`=%s"),
                {f.street, f.city, f.country, f.zip_code, f.line2, address_id});
        }
        Access::update_one(*c,
                           sql("UPDATE `",
                               "`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,"
                               "`fullname`=%s,`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s"),
                           {address_id, f.email, f.first, f.middle, f.last, fullname, f.lg_img, f.sm_img,
                            column(rows.front(), "id")});
        c->commit();
        return profile_update_result(username, f);
    } catch (...) {
        c->rollback();
        throw;
    }
}

}  // namespace corvane
