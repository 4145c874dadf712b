#pragma once
/// \file
/// The records the session storage hands out, and the full-name rule.
///
/// Records are `corvane::Value` maps made for the call that returns them, keys in a fixed order
/// (the order a browser sees them in):
///  - SessionRecord: cookie_id, expiry_time, host, host_type, id, is_closed, is_loggedIn, port,
///    update_time, user_name. Date-times are ISO 8601 text (see `dbtidy::DateTime::parse`).
///  - UserRecord: address_id, email, first, fullname, id, last, lg_img, middle, password,
///    sm_img, username (plus reset_password_request_code after password, from a reset-code
///    lookup).
///  - UserProfile: id, username, email, fullname, first, middle, last, street, city, country,
///    zip, line2, create_time, sm_img, lg_img, active, expiry_time, signature.
///  - ProfileUpdateResult: username, email, fullname, first, middle, last, street, city,
///    country, zip, line2, sm_img, lg_img.

#include <corvane/value.hpp>

#include <optional>
#include <string>

namespace corvane {

using OptionalText = std::optional<std::string>;

/// The editable profile fields of `update_user_profile`; an empty field writes NULL.
struct ProfileFields {
    OptionalText first{}, middle{}, last{}, email{}, street{}, city{}, country{}, zip_code{}, line2{}, sm_img{},
        lg_img{};
};

/// First, middle and last name, those that are neither empty nor missing, joined by one blank;
/// the empty text when none is left. Nothing is trimmed.
std::string full_name(const OptionalText& first, const OptionalText& middle, const OptionalText& last);

/// The ProfileUpdateResult of an update of `username` with `fields`.
Value profile_update_result(const std::string& username, const ProfileFields& fields);

}  // namespace corvane
