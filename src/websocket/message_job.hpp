#pragma once
// The part of a message's handling that waits, with what its failure is reported by.

#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <string>

namespace corvane::detail {

/// What a message's failures are reported with: the call it named, as far as it was read.
/// A text name is kept as a plain string: most messages never need it, and a short one then
/// costs no allocation.
struct MessageNames {
    std::string func_name_text;
    bool func_name_is_text = false;
    Value func_name;  // a name that is not text
    Value call_id;

    Value func_name_value() const { return func_name_is_text ? Value(func_name_text) : func_name; }
};

/// The rest of a message's handling, to be awaited, and how to report its failure.
struct MessageJob {
    Task<void> rest;
    MessageNames names;
    bool isBinary = false;
};

}  // namespace corvane::detail
