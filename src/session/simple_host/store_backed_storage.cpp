/*
 * Carries out a session storage's user operations on a UserStore that it fetches through a
 * callback for each call, so it keeps no user data itself. Lookups, password changes and reset
 * codes are forwarded unchanged. Profile updates first pass through a shared conversion to store
 * keys, which the host's own update call uses too, so both routes write the same set of fields.
 * Profile reads go the other way and copy a fixed list of keys out of the record.
 */
#include "session/simple_host/store_backed_storage.hpp"

#include "session/host/text_argument.hpp"

namespace corvane::detail {
namespace {

// An empty string is kept as text; only a missing value becomes null.
Value text_or_none(const OptionalText& t) { return t ? Value(*t) : Value(nullptr); }

// A key the record lacks reads as null, so callers need not test for it first.
Value field(const Value& record, const char* name) {
    auto it = record.find(name);
    return it == record.end() ? Value(nullptr) : *it;
}

}  // namespace

// Every key is listed even when its value is missing, so an update carries null for it instead of
// leaving the key out. Note that zip_code is stored under "zip".
NamedFields store_profile_fields(const ProfileFields& f) {
    return {{"first", text_or_none(f.first)},   {"middle", text_or_none(f.middle)},
            {"last", text_or_none(f.last)},     {"fullname", full_name(f.first, f.middle, f.last)},
            {"email", text_or_none(f.email)},   {"street", text_or_none(f.street)},
            {"city", text_or_none(f.city)},     {"country", text_or_none(f.country)},
            {"zip", text_or_none(f.zip_code)},  {"line2", text_or_none(f.line2)},
            {"sm_img", text_or_none(f.sm_img)}, {"lg_img", text_or_none(f.lg_img)}};
}

std::optional<Value> StoreBackedSessionStorage::get_user_by_username_or_email(const std::string& username_or_email) {
    return store_().get_by_username_or_email(username_or_email);
}

std::optional<Value> StoreBackedSessionStorage::get_user_by_reset_code(const std::string& reset_code) {
    return store_().get_by_reset_code(reset_code);
}

std::string StoreBackedSessionStorage::create_user(const std::string& username, const std::string& hashed_password,
                                                   const std::string& email, const OptionalText& first,
                                                   const OptionalText& middle, const OptionalText& last,
                                                   const OptionalText&, const OptionalText&, const OptionalText&) {
    // Missing name parts become empty strings here, whereas a profile update writes them as null.
    store_().add_new_hashed_user(username, hashed_password, email, first.value_or(""), middle.value_or(""),
                                 last.value_or(""));
    return username;
}

void StoreBackedSessionStorage::update_user_password_by_reset_code(const std::string& reset_code,
                                                                   const std::string& hashed_password) {
    store_().update_password(reset_code, hashed_password);
}

void StoreBackedSessionStorage::set_user_reset_code(const std::string& email, const std::string& reset_code) {
    store_().set_reset_code(email, reset_code);
}

std::optional<Value> StoreBackedSessionStorage::get_user_profile(const std::string& username) {
    auto record = store_().get_by_username_or_email(username);
    // The lookup also accepts an email address, but a profile is given by user name only. If
    // "ann@site" finds the record of user "ann", the names differ and the result is empty.
    if (!record || field(*record, "username") != username) return std::nullopt;
    Value profile = Value::object();
    profile["id"] = username;
    profile["username"] = username;
    // Works as an allow list: a record key not named here, such as the password, stays out of the
    // profile, and a named key the record lacks appears as null.
    for (const char* key : {"email", "fullname", "first", "middle", "last", "street", "city", "country", "zip",
                            "line2", "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"})
        profile[key] = field(*record, key);
    return profile;
}

Value StoreBackedSessionStorage::update_user_profile(const OptionalText& username, const ProfileFields& fields) {
    const std::string& name = text_argument(username, "username");
    store_().update_profile(name, store_profile_fields(fields));
    // The result is built from the submitted fields; the record is not read back from the store.
    return profile_update_result(name, fields);
}

}  // namespace corvane::detail
