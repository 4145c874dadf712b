#pragma once
// A call on its way to its function: the parts of a call message, or of a completed upload.

#include <corvane/value.hpp>

#include <string>

namespace corvane::detail {

/// A call record on its way to the function: the call message, or a completed upload.
struct CallRecord {
    std::string funcName;
    Value funcNameAttachment;
    Value callId;
    Value session_id;
    Value args;
    bool isReturnBinary = false;

    /// The record of a call message (validated: "funcName" is text).
    static CallRecord from_message(Value obj);
};

}  // namespace corvane::detail
