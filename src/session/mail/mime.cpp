#include "session/mail/mime.hpp"

#include "session/mail/headers.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <random>

namespace corvane::detail::mail {

namespace {

// RFC 5322 2.1.1: lines should stay within 78 characters.
constexpr std::size_t fold_width = 78;
// Octets of UTF-8 text per encoded word, so that a word stays within 75 characters (RFC 2047).
constexpr std::size_t encoded_word_octets = 45;
// RFC 2045 6.8: base64 lines of at most 76 characters.
constexpr std::size_t base64_line = 76;

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

std::string base64(std::string_view data) {
    namespace b64 = boost::beast::detail::base64;
    // The computed size is an upper bound, so the string is cut to the count that encode()
    // returns.
    std::string out(b64::encoded_size(data.size()), '\0');
    out.resize(b64::encode(out.data(), data.data(), data.size()));
    return out;
}

std::string crlf_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The CR of a CRLF pair is skipped and its LF writes both, so existing pairs are not
        // doubled. A lone CR or LF becomes a pair too: "a\r\nb\nc" gives "a\r\nb\r\nc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r') out += "\r\n";
        else out += text[i];
    }
    return out;
}

// Where the line from `start` on may break at `c`: the last one within the fold width, else
// the first one after it; npos when there is none.
std::size_t break_at(const std::string& line, std::size_t start, char c) {
    auto at = line.rfind(c, start + fold_width);
    if (at == std::string::npos || at <= start) at = line.find(c, start + fold_width);
    return at;
}

// Folds an ASCII header line so that lines stay near `fold_width`: at blanks, which start
// the continuation line, and in an address list also after a ";" (recipients are joined by
// ";" without blanks), the continuation line then starting with a blank of its own. So no
// line of a long recipient list runs past the 998 characters RFC 5322 allows.
std::string fold(const std::string& line, bool address_list) {
    std::string out;
    std::size_t start = 0;
    while (line.size() - start > fold_width) {
        std::size_t blank = break_at(line, start, ' ');
        std::size_t after_semicolon = address_list ? break_at(line, start, ';') : std::string::npos;
        if (after_semicolon != std::string::npos) ++after_semicolon;
        if (after_semicolon >= line.size()) after_semicolon = std::string::npos;
        auto within = [&](std::size_t end) { return end != std::string::npos && end <= start + fold_width; };
        // The latest break within the width, else the earliest after it (npos comes last).
        bool use_semicolon;
        if (within(after_semicolon) && within(blank)) use_semicolon = after_semicolon > blank;
        else if (within(after_semicolon) || within(blank)) use_semicolon = within(after_semicolon);
        else use_semicolon = after_semicolon < blank;
        if (use_semicolon) {
            out += line.substr(start, after_semicolon - start) + "\r\n ";
            start = after_semicolon;
        } else {
            if (blank == std::string::npos) break;
            out += line.substr(start, blank - start) + "\r\n";
            start = blank;  // the blank starts the continuation line
        }
    }
    return out + line.substr(start);
}

bool is_address_list(const std::string& name) { return name == "To" || name == "Cc" || name == "Bcc"; }

// Non-ASCII text as UTF-8 encoded words, never splitting a character.
std::string encoded_words(const std::string& value) {
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        // 45 octets give 60 base64 characters, 72 with the 12 of the wrapping. If a two-octet
        // character lies at offsets 44 and 45, the end moves back to 44 and the character goes
        // whole into the next word.
        std::size_t end = std::min(value.size(), pos + encoded_word_octets);
        while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
        // Readers drop the white space between adjacent encoded words, so the pieces join without
        // a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64(std::string_view(value).substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

std::string header_lines(const std::vector<Header>& headers) {
    std::string out;
    for (const auto& h : headers) {
        check_header_value(h.name, h.name);
        check_header_value(h.name, h.value);
        if (is_ascii(h.value)) out += fold(h.name + ": " + h.value, is_address_list(h.name)) + "\r\n";
        else out += h.name + ": " + encoded_words(h.value) + "\r\n";
    }
    return out;
}

// The headers and body of one text part.
std::string text_part(const std::string& subtype, const std::string& text) {
    // Empty text counts as ASCII. Only this branch normalises line breaks; the base64 branch
    // encodes the text's octets as they are.
    if (is_ascii(text))
        return "Content-Type: text/" + subtype + "; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n" + crlf_lines(text);
    std::string encoded = base64(text), body;
    for (std::size_t i = 0; i < encoded.size(); i += base64_line)
        body += encoded.substr(i, base64_line) + "\r\n";
    return "Content-Type: text/" + subtype + "; charset=\"utf-8\"\r\nMIME-Version: 1.0\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + body;
}

std::string make_boundary(const std::vector<std::string>& parts) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
        // The remainder has at most 19 digits and is padded with zeros to exactly 19, so the
        // boundary has a fixed length.
        std::string digits = std::to_string(random() % 10'000'000'000'000'000'000ULL);
        digits.insert(0, 19 - digits.size(), '0');
        std::string boundary = "===============" + digits + "==";
        if (std::none_of(parts.begin(), parts.end(),
                         [&](const std::string& p) { return p.find(boundary) != std::string::npos; }))
            return boundary;
    }
}

}  // namespace

std::string plain_message(const std::vector<Header>& headers, const std::string& body) {
    std::string part = text_part("plain", body);
    // The first empty line is the end of the part's own headers, as they precede the body. Cutting
    // after its first CRLF lets the extra headers follow directly, and the second CRLF then closes
    // the block.
    auto blank = part.find("\r\n\r\n");
    return part.substr(0, blank + 2) + header_lines(headers) + part.substr(blank + 2);
}

std::string alternative_message(const std::vector<Header>& headers,
                                const std::vector<std::pair<std::string, std::string>>& parts) {
    std::vector<std::string> bodies;
    for (const auto& [subtype, text] : parts) bodies.push_back(text_part(subtype, text));
    std::string boundary = make_boundary(bodies);
    std::string out = "Content-Type: multipart/alternative; boundary=\"" + boundary +
                      "\"\r\nMIME-Version: 1.0\r\n" + header_lines(headers) + "\r\n";
    for (const auto& body : bodies) {
        out += "--" + boundary + "\r\n" + body;
        // A delimiter must start on a line of its own, and an ASCII body may end without a line
        // break.
        if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

}  // namespace corvane::detail::mail
