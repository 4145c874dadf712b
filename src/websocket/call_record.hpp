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

/// Gathers a plain call's members into its record as a reader meets them, whatever the wire
/// format: this decides what makes a call plain, the reader only how each member is read.
class PlainCallMembers {
public:
    explicit PlainCallMembers(CallRecord& call) : call_(call) {}

    /// Takes the member `key`: `read_name(std::string&)` reads "funcName" when it is text and
    /// tells whether it was; `read_value()` reads any value. False when the message is no plain
    /// call: a "funcName" that is not text, "args" that is not a map or announces an upload
    /// ("isBinary"), a "stream_cancel". Other members are read and passed over.
    template <class ReadName, class ReadValue>
    bool take(std::string_view key, ReadName&& read_name, ReadValue&& read_value) {
        if (key == "funcName") {
            if (!read_name(call_.funcName)) return false;
            named_ = true;
        } else if (key == "args") {
            call_.args = read_value();
            if (!call_.args.is_object() || call_.args.contains("isBinary")) return false;
            has_args_ = true;
        } else if (Value* member = call_.value_member(key)) {
            *member = read_value();
        } else if (key == "stream_cancel") {
            return false;
        } else {
            read_value();
        }
        return true;
    }

    /// Whether both "funcName" and "args" were met.
    bool complete() const { return named_ && has_args_; }

private:
    CallRecord& call_;
    bool named_ = false;
    bool has_args_ = false;
};

}  // namespace corvane::detail
