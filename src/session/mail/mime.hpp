#pragma once
// Builds the MIME messages the mail operations send (RFC 2045, 2046, 2047): a single
// text/plain part, or a multipart/alternative container of text parts. Text that is all
// ASCII goes as us-ascii 7bit, other text as UTF-8 in base64; header values that are not
// ASCII become encoded words. Lines end in CRLF.

#include <string>
#include <vector>

namespace corvane::detail::mail {

struct Header {
    std::string name;
    std::string value;
};

/// A text/plain message: the MIME headers, then `headers` in their order, then the body.
std::string plain_message(const std::vector<Header>& headers, const std::string& body);

/// A multipart/alternative message holding a text/`subtype` part per entry of `parts`
/// (pairs of subtype and text), in that order.
std::string alternative_message(const std::vector<Header>& headers,
                                const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace corvane::detail::mail
