/*
 * Turns JSON text into a Value by recursive descent, in one forward pass over the text. The parse
 * steps share one cursor: value() chooses a branch by the next character, object() and array()
 * call back into it one level deeper, and each step leaves the cursor just past what it consumed.
 * Whitespace is skipped between tokens by the callers, so value() must start on a token. Malformed
 * input ends the parse with an exception and no partial result.
 */
#include "session/storage/stored_json_reader.hpp"

#include <corvane/errors.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace corvane::detail {

namespace {

class Reader {
public:
    // Only a view is kept, so the text must outlive the reader.
    explicit Reader(std::string_view s) : s_(s) {}

    Value document() {
        skip_space();
        Value v = value(0);
        skip_space();
        // Text after the first value is an error: "1 2" fails at char 2.
        if (i_ != s_.size()) fail("Extra data");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { fail_at(what, i_); }
    [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
        std::size_t line = 1, col = 1;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') ++line, col = 1;
            else ++col;
        }
        throw JSONDecodeError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                              " (char " + std::to_string(at) + ")");
    }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // The cursor moves only on a full match, which lets value() try one word after another. Near
    // the end of the text substr is cut short and simply does not match.
    bool take(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    Value value(int depth) {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, and a
        // value at exactly max_nesting_depth still passes.
        if (depth > max_nesting_depth) fail("Nesting too deep");
        if (i_ >= s_.size()) fail("Expecting value");
        char c = s_[i_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return string();
        if (take("null")) return nullptr;
        if (take("true")) return true;
        if (take("false")) return false;
        if (take("NaN")) return std::numeric_limits<double>::quiet_NaN();
        if (take("Infinity")) return std::numeric_limits<double>::infinity();
        // Must come before number(), which refuses a minus sign that no digit follows.
        if (take("-Infinity")) return -std::numeric_limits<double>::infinity();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("Expecting value");
    }

    Value object(int depth) {
        Value out = Value::object();
        ++i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, out;
        for (;;) {
            // A trailing comma also ends here: after the comma in {"a": 1,} the loop returns to
            // this check and finds the brace.
            if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes");
            std::string key = string();
            skip_space();
            if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter");
            ++i_;
            skip_space();
            out[key] = value(depth + 1);
            skip_space();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                skip_space();
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, out;
            fail("Expecting ',' delimiter");
        }
    }

    Value array(int depth) {
        Value out = Value::array();
        ++i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, out;
        for (;;) {
            out.push_back(value(depth + 1));
            skip_space();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                skip_space();
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, out;
            fail("Expecting ',' delimiter");
        }
    }

    std::uint32_t hex4() {
        if (i_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
        std::uint32_t v = 0;
        // from_chars accepts neither a sign nor a "0x" prefix for an unsigned target, and it stops
        // at the first non-hex character. Comparing p with the expected end therefore refuses
        // "12G4", of which only two digits are read.
        auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
        if (ec != std::errc{} || p != s_.data() + i_ + 4) fail("Invalid \\uXXXX escape");
        i_ += 4;
        return v;
    }

    // Lead byte first, then six bits per continuation byte: 0x20AC becomes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
            out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
        else
            out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3F)),
                out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. The start is
    // remembered so that an unterminated string is reported where it opens.
    std::string string() {
        std::size_t start = i_++;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail_at("Unterminated string starting at", start);
            char c = s_[i_];
            if (c == '"') return ++i_, out;
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) fail_at("Unterminated string starting at", start);
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                        std::size_t save = i_;
                        i_ += 2;
                        std::uint32_t low = hex4();
                        if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else i_ = save;
                    }
                    // A lone surrogate has no UTF-8 form.
                    if (cp >= 0xD800 && cp < 0xE000) fail("Unpaired surrogate in \\uXXXX escape");
                    append_utf8(out, cp);
                    break;
                }
                // The backslash and the letter are both consumed by now, so two back is the
                // backslash.
                default: fail_at("Invalid \\escape", i_ - 2);
            }
        }
    }

    Value number() {
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        auto digits = [&] {
            std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ - from;
        };
        if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) fail_at("Expecting value", start);
        // A leading zero ends the integer part: "012" yields 0, and the caller then fails on the
        // "1".
        if (s_[i_] == '0') ++i_;
        else digits();
        bool integral = true;
        // The dot is consumed only with a digit behind it; in "1." it stays for the caller to
        // refuse.
        if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
            ++i_;
            digits();
            integral = false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            std::size_t save = i_++;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            // An exponent without digits is given back whole, sign included, so "1e+" leaves the
            // cursor on the "e".
            if (digits() == 0) i_ = save;
            else integral = false;
        }
        // An owned copy is needed because strtod reads up to a terminating null, which a view does
        // not promise.
        std::string text(s_.substr(start, i_ - start));
        // Signed is tried first, so the unsigned type appears only for values above the signed
        // range: 9223372036854775808 is stored unsigned, while 18446744073709551616 fits neither
        // and falls through to strtod.
        if (integral) {
            std::int64_t i64;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i64);
            if (ec == std::errc{}) return i64;
            std::uint64_t u64;
            auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u64);
            if (ec2 == std::errc{}) return u64;
        }
        return std::strtod(text.c_str(), nullptr);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Value read_stored_json(std::string_view text) { return Reader(text).document(); }

}  // namespace corvane::detail
