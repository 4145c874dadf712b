#pragma once
// A call on its way to its function: the parts of a call message, or of a completed upload.

#include <corvane/value.hpp>

#include <string>
#include <string_view>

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

    /// Where the member `key` of a call message goes when it is kept as it is: "callId",
    /// "session_id" or "funcNameAttachment"; null for any other key.
    Value* value_member(std::string_view key) {
        if (key == "callId") return &callId;
        if (key == "session_id") return &session_id;
        if (key == "funcNameAttachment") return &funcNameAttachment;
        return nullptr;
    }
};

}  // namespace corvane::detail
