#include "util/json_reader.hpp"

#include "util/log_safe.hpp"
#include "util/decode_budget.hpp"
#include "util/map_builder.hpp"
#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvane::detail {
namespace {

// Builds the DOM as nlohmann's own parser builds it (a repeated key keeps its first position and
// takes the last value), but stops at the nesting limit and at the budget instead of growing
// without bound, and adds map members through MapBuilder. Each value is charged before it is added.
class DepthLimitedParser {
public:
    DepthLimitedParser(Value& result, std::string_view text, std::size_t budget)
        : result_(result), text_(text), budget_(budget) {
        open_.reserve(8);
    }

    bool null() { return charge(DecodeBudget::slot) && add(nullptr); }
    bool boolean(bool v) { return charge(DecodeBudget::slot) && add(v); }
    bool number_integer(Value::number_integer_t v) { return charge(DecodeBudget::slot) && add(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return charge(DecodeBudget::slot) && add(v); }
    bool number_float(Value::number_float_t v, const std::string&) { return charge(DecodeBudget::slot) && add(v); }
    bool string(std::string& v) { return charge(DecodeBudget::slot + DecodeBudget::block + v.size()) && add(std::move(v)); }
    bool binary(Value::binary_t& v) {
        return charge(DecodeBudget::slot + DecodeBudget::block + v.size()) && add(std::move(v));
    }
    bool start_object(std::size_t) {
        if (!enter() || !charge(DecodeBudget::slot + DecodeBudget::block)) return false;
        Value& map = place(Value::object());
        open_.push_back({&map, MapBuilder(map.get_ref<Value::object_t&>())});
        return true;
    }
    // The member takes its place (or a repeated key's first place) now, as null until its value
    // is read.
    bool key(std::string& v) {
        if (!charge(DecodeBudget::member + v.size())) return false;
        member_ = &open_.back().members->insert(std::move(v), Value());
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (!enter() || !charge(DecodeBudget::slot + DecodeBudget::block)) return false;
        Value& array = place(Value::array());
        open_.push_back({&array, std::nullopt});
        return true;
    }
    bool end_array() { return close(); }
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
        // Counts open containers, not all containers: `[[],[]]` reaches 2, because each end event
        // takes one off. A depth equal to the limit still passes.
        if (++depth_ > max_nesting_depth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool close() {
        --depth_;
        open_.pop_back();
        return true;
    }

    // Puts `v` where the next value goes: the whole document, the member of the open map under
    // the last key read or the next item of the open array.
    Value& place(Value v) {
        if (open_.empty()) return result_ = std::move(v);
        Open& in = open_.back();
        if (in.members) return *member_ = std::move(v);
        auto& items = in.container->get_ref<Value::array_t&>();
        items.push_back(std::move(v));
        return items.back();
    }

    template <class T>
    bool add(T&& v) {
        place(Value(std::forward<T>(v)));
        return true;
    }

    // An array or map being read; a container's place stays put while it is open, since only
    // the innermost one grows.
    struct Open {
        Value* container;
        std::optional<MapBuilder> members;  // for a map
    };

    Value& result_;
    std::vector<Open> open_;
    Value* member_ = nullptr;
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
