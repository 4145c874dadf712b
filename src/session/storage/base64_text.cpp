/*
 * Turns bytes into line-wrapped base64 and back, working on groups of three bytes and four
 * characters. The encoder pads the last group, and the decoder carries leftover bits from one
 * character to the next, so skipped characters may fall anywhere in a group.
 */
#include "session/storage/base64_text.hpp"

#include <corvane/errors.hpp>

#include <array>

namespace corvane::detail {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Takes one to three bytes and writes four characters, with "=" for each missing byte: the single
// byte "M" (77) splits into 19 and 16 and gives "TQ==".
void encode_group(std::string& out, const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = std::uint32_t(p[0]) << 16 | (n > 1 ? std::uint32_t(p[1]) << 8 : 0) | (n > 2 ? p[2] : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
}

}  // namespace

std::string base64_mime_lines(const Bytes::container_type& data) {
    std::string out;
    // 57 bytes are 19 full groups, so padding can occur only on the last line.
    constexpr std::size_t line_bytes = 57;
    for (std::size_t start = 0; start < data.size(); start += line_bytes) {
        std::size_t end = std::min(data.size(), start + line_bytes);
        for (std::size_t i = start; i < end; i += 3) encode_group(out, data.data() + i, std::min<std::size_t>(3, end - i));
        out += '\n';
    }
    return out;
}

std::string base64_decode_lenient(std::string_view text) {
    std::string out;
    int quad_pos = 0, pads = 0, data_chars = 0;
    // Bits already read but not yet written: after "T" it holds 19, and "Q" (16) completes 19 * 4
    // + 1 = 77, "M".
    unsigned left = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // Padding after two or three data characters completes the group and ends the input.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        int v = sextet(c);
        if (v < 0) continue;
        pads = 0;
        ++data_chars;
        switch (quad_pos) {
            case 0: left = unsigned(v); quad_pos = 1; break;
            case 1: out += char((left << 2) | (unsigned(v) >> 4)); left = unsigned(v) & 0x0f; quad_pos = 2; break;
            case 2: out += char((left << 4) | (unsigned(v) >> 2)); left = unsigned(v) & 0x03; quad_pos = 3; break;
            default: out += char((left << 6) | unsigned(v)); quad_pos = 0; break;
        }
    }
    // One character over carries six bits, too few for a byte.
    if (quad_pos == 1)
        throw ValueError("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    // Two or three characters were left without enough padding, as in "TQ" or "TQ=".
    if (quad_pos != 0) throw ValueError("Incorrect padding");
    return out;
}

}  // namespace corvane::detail
