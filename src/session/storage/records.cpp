/*
 * Builds the derived full name and the map that describes a profile update, both from optional
 * text fields.
 */
#include <corvane/session/storage/records.hpp>

namespace corvane {

// Skips absent and empty parts, so no double or outer space arises: "Ann", none and "Lee" give
// "Ann Lee".
std::string full_name(const OptionalText& first, const OptionalText& middle, const OptionalText& last) {
    std::string out;
    for (const auto* part : {&first, &middle, &last}) {
        if (!*part || (*part)->empty()) continue;
        if (!out.empty()) out += ' ';
        out += **part;
    }
    return out;
}

namespace {
Value text_or_none(const OptionalText& t) { return t ? Value(*t) : Value(nullptr); }
}  // namespace

// Absent fields appear as null, so the keys are the same each time. fullname is the exception:
// with no name parts it is empty text, not null.
Value profile_update_result(const std::string& username, const ProfileFields& f) {
    Value out = Value::object();
    out["username"] = username;
    out["email"] = text_or_none(f.email);
    out["fullname"] = full_name(f.first, f.middle, f.last);
    out["first"] = text_or_none(f.first);
    out["middle"] = text_or_none(f.middle);
    out["last"] = text_or_none(f.last);
    out["street"] = text_or_none(f.street);
    out["city"] = text_or_none(f.city);
    out["country"] = text_or_none(f.country);
    out["zip"] = text_or_none(f.zip_code);
    out["line2"] = text_or_none(f.line2);
    out["sm_img"] = text_or_none(f.sm_img);
    out["lg_img"] = text_or_none(f.lg_img);
    return out;
}

}  // namespace corvane
