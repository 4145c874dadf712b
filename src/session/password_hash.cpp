/*
 * Hashes new passwords with bcrypt through libcrypt and checks typed ones against a stored hash.
 * Hashing reports failure by exception, while checking answers false for everything that does not
 * verify.
 */
#include <corvane/password_hash.hpp>

#include <corvane/errors.hpp>

#include <crypt.h>

#include <cstring>
#include <memory>
#include <openssl/crypto.h>

namespace corvane {

namespace {

bool is_bcrypt_hash(std::string_view h) {
    // "$2b$" + two cost digits + "$" + 22 salt and 31 hash characters of bcrypt's alphabet.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    // Only the shape of the cost is checked: "39" passes here, but bcrypt's limit is 31, so
    // crypt_rn refuses it and check_password answers false.
    if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
    for (char c : h.substr(7))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/'))
            return false;
    return true;
}

}  // namespace

std::string hash_password(std::string_view password) {
    // crypt_rn reads a C string and would ignore everything after a NUL.
    if (password.find('\0') != std::string_view::npos) throw ValueError("a password cannot contain NUL");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", bcrypt_cost, nullptr, 0, salt, sizeof salt))
        throw RuntimeError("bcrypt salt generation failed");
    // crypt_data is large, so it lives on the heap rather than the stack.
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof *data);
    if (!out || out[0] == '*') throw RuntimeError("bcrypt hashing failed");
    return out;
}

bool check_password(std::string_view password, std::string_view hash) {
    if (!is_bcrypt_hash(hash) || password.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();
    std::string pw(password), setting(hash);
    // The stored hash doubles as the setting: crypt_rn takes the variant, cost and salt from its
    // beginning.
    const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
    if (!out || out[0] == '*' || std::strlen(out) != hash.size()) return false;
    // Compares in constant time, so the duration does not tell how many characters matched. The
    // length check above keeps the read within out.
    return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace corvane
