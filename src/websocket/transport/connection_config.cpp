#include "websocket/transport/connection_config.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::detail {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Matches `text` against `pattern`, where "*" stands for any run of characters. Origins are
// compared without regard to case (scheme and host are case-insensitive).
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

ConnectionConfig connection_config(const ProtocolOptions& options, HandlerFactory handlers) {
    ConnectionConfig c;
    c.allowed_origins = options.allowedOrigins.value_or(std::vector<std::string>{"*"});
    c.allow_null_origin = options.allowNullOrigin.value_or(false);
    // One limit serves both: a frame can never be larger than its message.
    std::uint64_t message = options.maxMessagePayloadSize.value_or(0);
    std::uint64_t frame = options.maxFramePayloadSize.value_or(0);
    c.max_message_size = message == 0 ? frame : frame == 0 ? message : std::min(message, frame);
    if (options.perMessageCompressionAccept) c.compression_accept = *options.perMessageCompressionAccept;
    c.ping_interval = options.autoPingInterval.value_or(0);
    c.ping_timeout = options.autoPingTimeout.value_or(0);
    c.fragment_size = options.autoFragmentSize.value_or(0);
    c.outgoing_high_water = options.outgoingHighWaterMark.value_or(ConnectionConfig::default_outgoing_high_water);
    c.outgoing_limit = options.outgoingQueueLimit.value_or(ConnectionConfig::default_outgoing_limit);
    c.make_handler = std::move(handlers);
    return c;
}

bool origin_allowed(const ConnectionConfig& config, bool has_origin, const std::string& origin) {
    // Clients that are not browsers send no Origin; browsers always do.
    if (!has_origin) return true;
    if (origin == "null") return config.allow_null_origin;
    return std::any_of(config.allowed_origins.begin(), config.allowed_origins.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, origin); });
}

}  // namespace corvane::detail
