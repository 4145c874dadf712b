#pragma once
/// \file
/// Password hashing with bcrypt (cost 12) through libxcrypt.

#include <string>
#include <string_view>

namespace corvane {

/// The bcrypt work factor of every new hash.
inline constexpr int bcrypt_cost = 12;

/// A new "$2b$12$..." hash of the password's UTF-8 bytes, with a fresh random salt.
std::string hash_password(std::string_view password);

/// Whether `password` matches `hash`. A stored value that is not a bcrypt hash ("$2a$",
/// "$2b$" or "$2y$", two cost digits, 53 more characters) never matches, so no other crypt
/// method (such as DES) can ever be used to verify.
bool check_password(std::string_view password, std::string_view hash);

}  // namespace corvane
