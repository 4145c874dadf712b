/*
 * Gives a Value the typed form that a statement binds, choosing by its runtime type and keeping
 * signed and unsigned integers apart.
 */
#include <corvane/dbtidy/param.hpp>

#include <corvane/errors.hpp>

namespace corvane::dbtidy {

Param::Param(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: v_ = nullptr; break;
        case Value::value_t::boolean: v_ = v.get<bool>(); break;
        case Value::value_t::number_integer: v_ = v.get<std::int64_t>(); break;
        case Value::value_t::number_unsigned: v_ = v.get<std::uint64_t>(); break;
        case Value::value_t::number_float: v_ = v.get<double>(); break;
        case Value::value_t::string: v_ = v.get<std::string>(); break;
        case Value::value_t::binary: v_ = v.get_binary(); break;
        // Arrays and objects end here: neither fits a single parameter, so they fail before a
        // statement runs.
        default:
            throw TypeError(std::string("a statement parameter cannot be a ") + v.type_name());
    }
}

}  // namespace corvane::dbtidy
