#include "session/host/text_argument.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {
namespace {

// The type names of the dynamic-language client, as its own argument errors show them.
const char* type_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "NoneType";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "int";
        case Value::value_t::number_float: return "float";
        case Value::value_t::string: return "str";
        case Value::value_t::array: return "list";
        case Value::value_t::object: return "dict";
        case Value::value_t::binary: return "bytes";
        default: return "object";
    }
}

}  // namespace

const std::string& text_argument(const Value& value, const char* name) {
    if (!value.is_string())
        throw TypeError(std::string("Argument '") + name + "' has incorrect type (expected str, got " + type_name(value) +
                        ")");
    return value.get_ref<const std::string&>();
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
