#include "util/log_safe.hpp"

#include "websocket/masking.hpp"

#include <corvane/errors.hpp>

#include <array>

namespace corvane::detail {
namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The escape of a character that would break a log line (C0 and C1 controls, DEL, and the
// Unicode line and paragraph separators) starting at `text[i]`; `length` is its byte count.
std::string_view escape_at(std::string_view text, std::size_t i, std::size_t& length,
                           std::array<char, 8>& room) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(text[i]);
    length = 1;
    if (c < 0x20 || c == 0x7f) {
        switch (c) {
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: room = {'\\', 'x', hex[c >> 4], hex[c & 15]}; return {room.data(), 4};
        }
    }
    auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
        length = 2;
        room = {'\\', 'u', '0', '0', hex[next(1) >> 4], hex[next(1) & 15]};
        return {room.data(), 6};
    }
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
        length = 3;
        return next(2) == 0xa8 ? "\\u2028" : "\\u2029";
    }
    return {};
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::array<char, 8> room{};
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const std::string_view escape = escape_at(text, i, length, room);
        if (escape.empty()) out.push_back(text[i]);
        else out.append(escape);
        i += length;
    }
    return out;
}

std::string line_of(const std::exception& e) { return log_safe(describe(e)); }

bool holds_password_key(std::string_view text) {
    static constexpr std::array<std::string_view, 2> keys{"passw", "pwd"};  // "passwd", "password"
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (auto key : keys) {
            if (text.size() - i < key.size()) continue;
            std::size_t k = 0;
            while (k < key.size() && (text[i + k] | 0x20) == key[k]) ++k;
            if (k == key.size()) return true;
        }
    }
    return false;
}

// `text` cut to `limit` bytes, the marker saying it was `whole` bytes long.
std::string cut_text(std::string_view text, std::size_t limit, std::size_t whole) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && continues_character(text[end])) --end;
    std::string out(text.substr(0, end));
    out.append("...[cut, ").append(std::to_string(whole)).append(" bytes]");
    return out;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) { return cut_text(text, limit, text.size()); }

std::string log_safe(std::string_view text) {
    // The marker gives the size the client sent, not that of its escaped form.
    return cut_text(escape_controls(mask_passwords(text)), max_logged_field, text.size());
}

std::string log_safe_traceback(const std::exception& e) { return traceback_text(e, line_of); }

std::string quoted_fragment(std::string_view fragment, std::string_view input) {
    if (holds_password_key(input)) return "[REDACTED]";
    return cut_text(fragment, max_quoted_input);
}

}  // namespace corvane::detail
