#include <corvane/store_tables/schema_name.hpp>

#include <corvane/session/storage/mysql_session_storage.hpp>

namespace corvane::StoreTables {

namespace {

bool is_false(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return true;
        case Value::value_t::boolean: return !v.get<bool>();
        case Value::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case Value::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case Value::value_t::number_float: return v.get<double>() == 0.0;
        case Value::value_t::binary: return v.get_binary().empty();
        default: return v.empty();  // text, list, map
    }
}

std::string text_form(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";  // only true gets here
    return v.dump();
}

}  // namespace

std::string _sanitize_schema_name(const Value& schema_name) {
    if (is_false(schema_name)) return "brenholt";
    // The text rule is the storage's: same characters kept, same fallback.
    return sanitize_schema(text_form(schema_name));
}

}  // namespace corvane::StoreTables
