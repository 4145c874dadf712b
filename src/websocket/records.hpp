#pragma once
// Records passed between the steps of one call on a connection; they never cross the wire.

#include <corvane/value.hpp>

#include <string>

namespace corvane::detail {

/// The outcome of a call, handed to the reply step. Field order is the record's key order:
/// funcName, funcNameAttachment, returnValue, callId, isReturnBinary.
template <class Result = Value>
struct BasicWorkerResponse {
    std::string funcName;          // the call's name, without attachment
    Value funcNameAttachment;      // none when the call carried none
    Result returnValue{};          // none until the call has finished
    Value callId;                  // none when the call carried none
    bool isReturnBinary = false;   // always false; kept because the record carries it
};

using WorkerResponse = BasicWorkerResponse<>;

/// An announced upload waiting for its blob. Field order is the record's key order:
/// funcName, callId, args, blob, session_id, then isReturnBinary once the blob has arrived.
struct PendingUpload {
    std::string funcName;
    Value callId;
    Value args;             // the announcement's own argument map, moved in, not copied
    Value blob;             // none until the blob arrives; then the frame's bytes
    Value session_id;
    bool isReturnBinary = false;
    /// A refused announcement: its blob is taken and dropped, never handed to another call.
    bool refused = false;
};

}  // namespace corvane::detail
