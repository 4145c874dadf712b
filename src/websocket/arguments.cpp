/*
 * Matches the keyword arguments of a call against a function's parameter plan and words the errors
 * when they do not fit. A plan is built once from parallel lists of names and flags, with the
 * slots of two special parameters worked out in advance. The check then covers which names are
 * present, while the throwing helpers report a value of the wrong kind or range, located by its
 * path inside the argument. Messages use Python's type names and wording.
 */
#include "websocket/marks_internal.hpp"

#include <corvane/errors.hpp>
#include <corvane/impl/arguments.hpp>

#include <boost/core/demangle.hpp>

#include <algorithm>

namespace corvane::detail {
namespace {

std::string in_quotes(std::string_view name) { return "'" + std::string(name) + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the dynamic-language client lists names.
std::string name_list(const std::vector<std::string>& names) {
    if (names.size() == 1) return in_quotes(names[0]);
    if (names.size() == 2) return in_quotes(names[0]) + " and " + in_quotes(names[1]);
    std::string out;
    // For a, b and c the pieces are "'a'", ", 'b'" and ", and 'c'". An empty list gives an empty
    // string.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        if (i + 1 == names.size()) out += "and ";
        out += in_quotes(names[i]);
    }
    return out;
}

std::string call_name(std::string_view func) { return std::string(func) + "()"; }

}  // namespace

std::shared_ptr<const ArgPlan> make_plan(std::string func_name, std::vector<std::string> names,
                                         std::vector<bool> optional, std::vector<bool> value_typed) {
    auto plan = std::make_shared<ArgPlan>();
    plan->func_name = std::move(func_name);
    plan->names = std::move(names);
    plan->optional = std::move(optional);
    plan->value_typed = std::move(value_typed);
    // The lists run in parallel and are indexed without a bounds check, so `value_typed` and
    // `optional` need an entry for each name. A parameter named "kwargs" of another type stays an
    // ordinary one.
    for (std::size_t i = 0; i < plan->names.size(); ++i)
        if (plan->value_typed[i] && plan->names[i] == "kwargs") plan->kwargs_slot = static_cast<int>(i);
    // The session id goes to the first listed parameter when it is named so, which is the
    // parameter registration tests.
    for (std::size_t i = 0; i < plan->names.size(); ++i) {
        // Only a kwargs slot is passed over; the `break` ends the search at the first other
        // parameter. With names a, session_id the loop stops at a, and session_id remains an
        // ordinary argument that the caller must name.
        if (static_cast<int>(i) == plan->kwargs_slot) continue;
        if (plan->names[i] == "session_id") plan->session_slot = static_cast<int>(i);
        break;
    }
    return plan;
}

void check_arguments(const ArgPlan& plan, const Value& kwargs) {
    const std::string func = call_name(plan.func_name);
    // Null is accepted and means that no arguments were given.
    if (!kwargs.is_null() && !kwargs.is_object())
        throw TypeError(func + " argument after ** must be a mapping, not " + value_kind(kwargs));
    // Leaves out the kwargs slot, so a caller's key "kwargs" counts as an unknown name and is
    // accepted as an extra entry when the function has that slot.
    auto named = [&](std::string_view key) {
        for (std::size_t i = 0; i < plan.names.size(); ++i)
            if (plan.names[i] == key && static_cast<int>(i) != plan.kwargs_slot) return static_cast<int>(i);
        return -1;
    };
    if (kwargs.is_object()) {
        for (const auto& [key, value] : kwargs.items()) {
            const int i = named(key);
            // The session id has its own slot, so a caller naming it too would give it twice. The
            // test `i >= 0` keeps the -1 of an unknown key from being taken for a slot.
            if (i >= 0 && i == plan.session_slot)
                throw TypeError(func + " got multiple values for argument " + in_quotes(key));
            if (i < 0 && plan.kwargs_slot < 0)
                throw TypeError(func + " got an unexpected keyword argument " + in_quotes(key));
        }
    }
    // All missing names are gathered before throwing, so one error lists them together. For f with
    // session_id, a, an optional b and a kwargs slot, the input {"x": 1} passes the loop above and
    // then yields "f() missing 1 required positional argument: 'a'".
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < plan.names.size(); ++i) {
        const int slot = static_cast<int>(i);
        if (slot == plan.session_slot || slot == plan.kwargs_slot || plan.optional[i]) continue;
        // Only the presence of the key counts here; a key whose value is null is not missing.
        if (!kwargs.is_object() || !kwargs.contains(plan.names[i])) missing.push_back(plan.names[i]);
    }
    if (!missing.empty())
        throw TypeError(func + " missing " + std::to_string(missing.size()) + " required positional argument" +
                        (missing.size() == 1 ? "" : "s") + ": " + name_list(missing));
}

std::string ArgSite::path() const {
    if (!parent) return std::string(name);
    // Recurses up to the site without a parent, which supplies the argument's name, then appends
    // one step per level: index 2 under key b of argument a reads "a['b'][2]". The parent sites
    // must still be alive when the path is built.
    return parent->path() + (is_key ? "['" + std::string(key) + "']" : "[" + std::to_string(index) + "]");
}

const char* value_kind(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return "bool";
        // The JSON library stores signed and unsigned integers as separate types; both are
        // reported as one kind.
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "int";
        case Value::value_t::number_float: return "float";
        case Value::value_t::string: return "str";
        case Value::value_t::array: return "list";
        case Value::value_t::object: return "dict";
        case Value::value_t::binary: return "bytes";
        default: return "unknown";
    }
}

std::string cpp_type_name(const std::type_info& type) { return boost::core::demangle(type.name()); }

// A nullable site widens the expectation, as in "f() argument 'a[2]' must be int or None, not
// str".
void throw_mistyped(const ArgSite& site, const std::string& expected, const Value& got) {
    throw TypeError(call_name(site.func) + " argument " + in_quotes(site.path()) + " must be " + expected +
                    (site.nullable ? " or None" : "") + ", not " + value_kind(got));
}

// Prints the value itself rather than its kind, since the kind alone would not show why it does
// not fit.
void throw_out_of_range(const ArgSite& site, const std::string& expected, const Value& got) {
    throw TypeError(call_name(site.func) + " argument " + in_quotes(site.path()) + " is out of range for " + expected +
                    ": " + got.dump());
}

void throw_unreadable(const ArgSite& site, const std::string& expected, const Value& got,
                      const std::exception& reason) {
    throw TypeError(call_name(site.func) + " argument " + in_quotes(site.path()) + " must be " + expected + ", not " +
                    value_kind(got) + " (" + reason.what() + ")");
}

}  // namespace corvane::detail
