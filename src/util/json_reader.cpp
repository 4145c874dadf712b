#include "util/json_reader.hpp"

#include "util/log_safe.hpp"
#include "util/decode_budget.hpp"
#include "util/utf8.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Value>;

// Builds the DOM like nlohmann's own parser, but stops at the nesting limit and at the
// budget instead of growing without bound. Each value is charged before it is added.
class DepthLimitedParser {
public:
    DepthLimitedParser(Value& result, std::string_view text, std::size_t budget)
        : dom_(result, false), text_(text), budget_(budget) {}

    bool null() { return charge(DecodeBudget::slot) && dom_.null(); }
    bool boolean(bool v) { return charge(DecodeBudget::slot) && dom_.boolean(v); }
    bool number_integer(Value::number_integer_t v) { return charge(DecodeBudget::slot) && dom_.number_integer(v); }
    bool number_unsigned(Value::number_unsigned_t v) {
        return charge(DecodeBudget::slot) && dom_.number_unsigned(v);
    }
    bool number_float(Value::number_float_t v, const std::string& s) {
        return charge(DecodeBudget::slot) && dom_.number_float(v, s);
    }
    bool string(std::string& v) { return charge(DecodeBudget::slot + DecodeBudget::block + v.size()) && dom_.string(v); }
    bool binary(Value::binary_t& v) { return charge(DecodeBudget::slot + DecodeBudget::block + v.size()) && dom_.binary(v); }
    bool start_object(std::size_t n) {
        return enter() && charge(DecodeBudget::slot + DecodeBudget::block) && dom_.start_object(n);
    }
    bool key(std::string& v) { return charge(DecodeBudget::member + v.size()) && dom_.key(v); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) {
        return enter() && charge(DecodeBudget::slot + DecodeBudget::block) && dom_.start_array(n);
    }
    bool end_array() { --depth_; return dom_.end_array(); }
    // The parser's message quotes the token it stopped in, which can be the whole input (a
    // number of ten megabytes) or part of a password: a bounded, masked fragment is quoted.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        std::string message = e.what();
        const std::string quoted = "'" + token + "'";
        if (auto at = message.rfind(quoted); at != std::string::npos)
            message.replace(at, quoted.size(), "'" + quoted_fragment(token, text_) + "'");
        throw JSONDecodeError(message + " (at byte " + std::to_string(position) + ")");
    }
    bool too_deep() const { return too_deep_; }
    /// Set when the values went over the budget: the failure's text.
    const std::string& refusal() const { return refusal_; }

private:
    bool charge(std::size_t bytes) {
        if (budget_.take(bytes)) return true;
        refusal_ = budget_.refusal();
        return false;
    }

    bool enter() {
        if (++depth_ > max_nesting_depth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    DomParser dom_;
    std::string_view text_;
    DecodeBudget budget_;
    std::string refusal_;
    int depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

Value read_json(std::string_view text, std::size_t budget) {
    if (auto bad = first_invalid_utf8(text); bad != text.size()) {
        throw UnicodeDecodeError("'utf-8' codec can't decode byte 0x" +
                          [&] {
                              static const char* hex = "0123456789abcdef";
                              auto c = static_cast<unsigned char>(text[bad]);
                              return std::string{hex[c >> 4], hex[c & 15]};
                          }() +
                          " in position " + std::to_string(bad));
    }
    Value result;
    DepthLimitedParser parser(result, text, budget);
    Value::sax_parse(text.begin(), text.end(), &parser, nlohmann::detail::input_format_t::json, true);
    if (!parser.refusal().empty()) throw JSONDecodeError(parser.refusal());
    if (parser.too_deep())
        throw JSONDecodeError("JSON nesting deeper than " + std::to_string(max_nesting_depth) + " levels");
    // nlohmann's reader takes a NUL byte for the end of the input; it is a stray byte like any other.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        throw JSONDecodeError("syntax error while parsing value - unexpected NUL byte (at byte " +
                              std::to_string(nul) + ")");
    return result;
}

}  // namespace corvane::detail
