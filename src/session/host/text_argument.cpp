#include "session/host/text_argument.hpp"

#include <corvane/errors.hpp>
#include <corvane/impl/arguments.hpp>

namespace corvane::detail {
namespace {

// The type names of the dynamic-language client, as its own argument errors show them: the
// argument layer's names, but for none, which these errors call "NoneType".
const char* type_name(const Value& v) { return v.is_null() ? "NoneType" : value_kind(v); }

[[noreturn]] void refuse(const char* name, const char* type) {
    throw TypeError(std::string("Argument '") + name + "' has incorrect type (expected str, got " + type + ")");
}

}  // namespace

const std::string& text_argument(const Value& value, const char* name) {
    if (!value.is_string()) refuse(name, type_name(value));
    return value.get_ref<const std::string&>();
}

const std::string& text_argument(const std::optional<std::string>& value, const char* name) {
    if (!value) refuse(name, "NoneType");
    return *value;
}

bool truth_value(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return value.get<bool>();
        case Value::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Value::value_t::number_float: return value.get<double>() != 0.0;
        case Value::value_t::binary: return !value.get_binary().empty();
        case Value::value_t::string: return !value.get_ref<const std::string&>().empty();
        default: return !value.empty();  // list, map
    }
}

}  // namespace corvane::detail
