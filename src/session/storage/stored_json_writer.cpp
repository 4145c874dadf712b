// The JSON writer of the stored form. nlohmann's dump cannot produce it (its separators, its
// number forms and its non-ASCII handling differ), so the form is written here, byte for byte.

#include "session/storage/base64_text.hpp"
#include "session/storage/stored_value.hpp"

#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane::detail {

namespace {

/// Shortest text that reads back to the same double, always with a fraction or an exponent:
/// fixed notation while the decimal point lies within 16 digits of the first digit and no
/// more than four places after it, scientific ("1e+16", "1.5e-07") otherwise.
std::string format_double(double d) {
    // Handled first because the steps below take apart digits and an exponent, which these values
    // do not have.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that round-trip, and the
    // scientific form always carries an exponent to find. 1234.5 gives "1.2345e+03", hence digits
    // "12345", exponent 3 and point 4.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign goes straight to the output so that digits holds digits only; negative zero comes
    // out as "-0.0".
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    int point = exponent + 1;  // digits[0..point) stand before the decimal point
    int n = static_cast<int>(digits.size());
    // Three fixed layouts. 0.00015 has digits "15" and point -3, so three zeros go in front; 1e15
    // has point 16, so fifteen zeros and ".0" follow; 1234.5 is split after four digits. 0.000015
    // has point -4 and 1e16 has point 17, so both go on to the scientific form.
    if (point > -4 && point <= 16) {
        if (point <= 0) out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        else if (point >= n) out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
        else out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        return out;
    }
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    char exp[32];
    // The exponent is padded to at least two digits; longer ones are kept whole, as in "1e-300".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

void write_escape(std::string& out, std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

// Decodes the sequence at i and moves i past it. The length comes from the lead byte alone, and
// continuation bytes are read without a bounds check, so the text must already be known as valid
// UTF-8 and i must stand on a lead byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

void write_string(std::string& out, std::string_view s) {
    // Has to precede the loop, since next_code_point relies on whole, valid sequences.
    if (first_invalid_utf8(s) != s.size()) throw ValueError("session variable text is not valid UTF-8");
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = next_code_point(s, i);
        // Each continue here goes on with the for loop, skipping the general output below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            write_escape(out, cp);
        } else {
            // Splits the code point into two surrogates of ten bits each: 0x1F600 less 0x10000 is
            // 0xF600, which gives 0xD83D and 0xDE00. The reader's string() joins them again.
            cp -= 0x10000;
            write_escape(out, 0xD800 | (cp >> 10));
            write_escape(out, 0xDC00 | (cp & 0x3FF));
        }
    }
    out += '"';
}

void write_value(std::string& out, const Value& v, int depth) {
    // The same limit, counted the same way as in the reader, so nesting accepted here is also
    // accepted when read back.
    if (depth > max_nesting_depth) throw ValueError("session variable nests too deeply");
    switch (v.type()) {
        case Value::value_t::null: out += "null"; return;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Value::value_t::number_float: out += format_double(v.get<double>()); return;
        case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, item, depth + 1);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write_value(out, item, depth + 1);
            }
            out += '}';
            return;
        }
        default:
            // json_default either throws or returns text, so this recursion ends after one more
            // call. The depth stays the same because the text takes the value's own place.
            write_value(out, json_default(v), depth);
            return;
    }
}

}  // namespace

Value json_default(const Value& value) {
    if (value.is_binary()) return base64_mime_lines(value.get_binary());
    throw TypeError(std::string("Session variable of type ") + value.type_name() + " is not JSON serializable");
}

std::string write_stored_json(const Value& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// The prefix is what decode_variable uses to tell this form from legacy text.
std::string encode_variable(const Value& value) { return std::string(json_prefix) + write_stored_json(value); }

}  // namespace corvane::detail
