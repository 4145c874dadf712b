#include "websocket/codec/json_call_reader.hpp"

#include "util/decode_budget.hpp"
#include "util/map_builder.hpp"
#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace corvane::detail {
namespace {

// Whatever this reader leaves to the general one; it never leaves this file.
struct NotPlain {};

// Reads the JSON grammar (RFC 8259) and builds what nlohmann's parser builds from the same
// text: non-negative integers unsigned, negative ones signed, numbers with a fraction or an
// exponent double (both parsers round correctly), a repeated key in its first place with its
// last value, objects and arrays at most `max_nesting_depth` deep. The text's UTF-8 is checked
// before reading, as the general reader checks it.
class JsonCallReader {
public:
    JsonCallReader(std::string_view text, std::size_t budget)
        : start_(text.data()), p_(start_), end_(p_ + text.size()), budget_(budget) {}

    // A repeated member takes its last value, as in an object.
    std::optional<CallRecord> read_call() {
        skip_space();
        expect('{');
        std::optional<CallRecord> call(std::in_place);
        PlainCallMembers members(*call);
        // On false the cursor has not moved: a value that is not a string is left unread.
        auto read_name = [this](std::string& name) {
            if (!at('"')) return false;
            name = read_string();
            return true;
        };
        // The message is level 1, so an object or array read here as a member's value is level 2.
        auto read_member_value = [this] { return read_value(1); };
        skip_space();
        if (!take_if('}')) {
            for (;;) {
                // The view points into the text or into `decoded_key_`. Reading the value changes
                // neither, so the key stays valid until the next `read_key`.
                const std::string_view key = read_key();
                skip_space();
                expect(':');
                skip_space();
                // After true the cursor must stand just behind the value, since a comma or the
                // closing brace is looked for next.
                if (!members.take(key, read_name, read_member_value)) return std::nullopt;
                skip_space();
                if (take_if('}')) break;
                expect(',');
                skip_space();
            }
        }
        skip_space();
        // Text after the closing brace refuses the call, even when the record is already filled.
        if (p_ != end_ || !members.complete()) return std::nullopt;
        return call;
    }

private:
    // Tests the end before reading the byte, as the text need not end in a null character.
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    bool take_if(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }

    void expect(char c) {
        if (!take_if(c)) throw NotPlain{};
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Over the budget the message is refused here, in the general reader's words: that
    // reader would spend as much again to come to the same end.
    void charge(std::size_t bytes) {
        if (!budget_.take(bytes))
            throw JSONDecodeError(budget_.refusal() + " (at byte " + std::to_string(p_ - start_) + ")");
    }

    // `depth`: how deep the value's container lies (the message itself is 1).
    Value read_value(int depth) {
        if (p_ == end_) throw NotPlain{};
        charge(DecodeBudget::slot);
        switch (*p_) {
            case '{': return read_object(depth + 1);
            case '[': return read_array(depth + 1);
            case '"': {
                std::string text = read_string();
                charge(DecodeBudget::block + text.size());
                return Value(std::move(text));
            }
            case 't': return read_literal("true", Value(true));
            case 'f': return read_literal("false", Value(false));
            case 'n': return read_literal("null", Value(nullptr));
            default: return read_number();
        }
    }

    Value read_object(int depth) {
        if (depth > max_nesting_depth) throw NotPlain{};
        charge(DecodeBudget::block);
        ++p_;
        Value v = Value::object();
        MapBuilder members(v.get_ref<Value::object_t&>());
        skip_space();
        if (take_if('}')) return v;
        for (;;) {
            if (!at('"')) throw NotPlain{};
            std::string key = read_string();
            charge(DecodeBudget::member + key.size());
            skip_space();
            expect(':');
            skip_space();
            members.insert(std::move(key), read_value(depth));
            skip_space();
            if (take_if('}')) return v;
            expect(',');
            skip_space();
        }
    }

    Value read_array(int depth) {
        if (depth > max_nesting_depth) throw NotPlain{};
        charge(DecodeBudget::block);
        ++p_;
        Value v = Value::array();
        auto& items = v.get_ref<Value::array_t&>();
        skip_space();
        if (take_if(']')) return v;
        for (;;) {
            items.push_back(read_value(depth));
            skip_space();
            if (take_if(']')) return v;
            expect(',');
            skip_space();
        }
    }

    Value read_literal(std::string_view word, Value v) {
        // The length is compared first, so the view cannot run past the end. For `trueX` the word
        // matches, and the caller then throws on the X.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            throw NotPlain{};
        p_ += word.size();
        return v;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_digits() {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }

    // One or more digits.
    void expect_digits() {
        if (p_ == end_ || !is_digit(*p_)) throw NotPlain{};
        skip_digits();
    }

    Value read_number() {
        const char* start = p_;
        const bool negative = take_if('-');
        // A leading zero stands alone: `012` gives 0 here, and the caller then throws on the 1.
        if (!take_if('0')) expect_digits();
        bool integral = true;
        if (take_if('.')) {
            expect_digits();
            integral = false;
        }
        if (take_if('e') || take_if('E')) {
            // At most one sign is taken, so `1e+-5` throws for want of a digit. `1e5` becomes a
            // double although its value is whole.
            if (!take_if('+')) take_if('-');
            expect_digits();
            integral = false;
        }
        // An integer out of its range (a float to the general reader), an infinite or
        // underflowing double: left to the general reader.
        if (integral && negative) return Value(parsed<std::int64_t>(start));
        // 18446744073709551615 still fits; one more makes `parsed` throw.
        if (integral) return Value(parsed<std::uint64_t>(start));
        return Value(parsed<double>(start));
    }

    template <class T>
    T parsed(const char* start) const {
        T v{};
        const auto [end, ec] = std::from_chars(start, p_, v);
        // The conversion must use up exactly the characters the grammar accepted, from `start` to
        // the cursor.
        if (ec != std::errc() || end != p_) throw NotPlain{};
        return v;
    }

    // A key of the message: its text as written, or as decoded when it holds escapes.
    std::string_view read_key() {
        if (!at('"')) throw NotPlain{};
        const char* start = p_ + 1;
        // Scans with a pointer of its own, leaving `p_` on the opening quote so that `read_string`
        // can start the key afresh.
        for (const char* q = start; q != end_; ++q) {
            if (*q == '"') {
                p_ = q + 1;
                return {start, static_cast<std::size_t>(q - start)};
            }
            // An escape needs decoding and a control character is an error; `read_string` below
            // deals with both, and with a key that has no closing quote.
            if (*q == '\\' || static_cast<unsigned char>(*q) < 0x20) break;
        }
        // Kept in a member because the returned view must outlive this call. The next key with
        // escapes overwrites it.
        decoded_key_ = read_string();
        return decoded_key_;
    }

    std::string read_string() {
        ++p_;  // the opening quote
        const char* start = p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
            if (static_cast<unsigned char>(*p_) < 0x20) throw NotPlain{};
            ++p_;
        }
        // The run before the first escape is copied in one piece. Without escapes the loop below
        // sees the closing quote at once and returns.
        std::string text(start, p_);
        for (;;) {
            if (p_ == end_) throw NotPlain{};
            const char c = *p_++;
            if (c == '"') return text;
            if (static_cast<unsigned char>(c) < 0x20) throw NotPlain{};
            if (c == '\\') read_escape(text);
            else text.push_back(c);
        }
    }

    void read_escape(std::string& text) {
        if (p_ == end_) throw NotPlain{};
        switch (*p_++) {
            case '"': text.push_back('"'); return;
            case '\\': text.push_back('\\'); return;
            case '/': text.push_back('/'); return;
            case 'b': text.push_back('\b'); return;
            case 'f': text.push_back('\f'); return;
            case 'n': text.push_back('\n'); return;
            case 'r': text.push_back('\r'); return;
            case 't': text.push_back('\t'); return;
            case 'u': break;
            default: throw NotPlain{};
        }
        char32_t code = read_hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) throw NotPlain{};  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (static_cast<std::size_t>(end_ - p_) < 2 || p_[0] != '\\' || p_[1] != 'u') throw NotPlain{};
            p_ += 2;
            const char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw NotPlain{};
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(text, code);
    }

    // Takes exactly four digits of either case, highest first: `20AC` grows as 0x2, 0x20, 0x20A,
    // 0x20AC.
    char32_t read_hex4() {
        if (end_ - p_ < 4) throw NotPlain{};
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<char32_t>(c - 'A' + 10);
            else throw NotPlain{};
        }
        return code;
    }

    // Expects a code that is no surrogate, which `read_escape` ensures. 0x20AC takes the
    // three-byte form: 0xE2, 0x82, 0xAC.
    static void append_utf8(std::string& text, char32_t code) {
        auto byte = [&](char32_t b) { text.push_back(static_cast<char>(b)); };
        if (code < 0x80) {
            byte(code);
        } else if (code < 0x800) {
            byte(0xC0 | (code >> 6));
            byte(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            byte(0xE0 | (code >> 12));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        } else {
            byte(0xF0 | (code >> 18));
            byte(0x80 | ((code >> 12) & 0x3F));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        }
    }

    const char* start_;
    const char* p_;
    const char* end_;
    DecodeBudget budget_;
    std::string decoded_key_;
};

}  // namespace

std::optional<CallRecord> read_plain_json_call(std::string_view text, std::size_t budget) {
    if (first_invalid_utf8(text) != text.size()) return std::nullopt;
    try {
        return JsonCallReader(text, budget).read_call();
    } catch (const NotPlain&) {
        return std::nullopt;
    }
}

}  // namespace corvane::detail
