/*
 * Collects 32 random bytes from the kernel, then spells each byte as two hex digits, high half
 * first.
 */
#include "session/storage/session_token.hpp"

#include <corvane/errors.hpp>

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace corvane::detail {

std::string new_session_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A call may deliver fewer bytes than asked for, so each pass requests only the part still
        // missing.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError("the secure random source failed");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace corvane::detail
