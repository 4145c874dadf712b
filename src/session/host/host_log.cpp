#include "session/host/host_log.hpp"

#include <cstdio>
#include <functional>

namespace corvane::detail {

const log::Logger& host_logger() {
    static const log::Logger instance = log::get("corvane.session.SessionHost");
    return instance;
}

std::string masked_token(const std::optional<std::string>& token) {
    if (!token) return "None";
    // Tokens are credentials: the line shows only their length and a 16-bit fingerprint, enough
    // to see whether two tokens are the same and far too little to guess one.
    char fingerprint[8];
    std::snprintf(fingerprint, sizeof fingerprint, "%04zx", std::hash<std::string>{}(*token) & 0xffff);
    return "<" + std::to_string(token->size()) + " chars #" + fingerprint + ">";
}

}  // namespace corvane::detail
