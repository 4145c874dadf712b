#pragma once
// Every answer to a call leaves through these operations: the reply (or a stream), the
// envelope of a failed function body, and the protocol's own masked error envelope.

#include "websocket/connection_state.hpp"

#include <corvane/errors.hpp>

#include <exception>
#include <optional>

namespace corvane::detail {

using CallResponse = BasicWorkerResponse<CallResult>;

/// Sends the reply to a finished call, or the stream start and the whole stream.
Task<void> WorkerReply(Conn self, CallResponse response);
/// WorkerReply's first step, taken at once: sends the reply, or the stream start and returns
/// the rest of the stream, to be awaited by the call's task.
std::optional<Task<void>> begin_reply(const Conn& self, CallResponse& response);

/// Sends packed MessagePack bytes as one binary frame, from any thread (carried to the loop).
/// Throws Disconnected for a connection without a transport.
void send_packed(WebSocketRPCServerProtocol& self, std::string bytes);

/// Logs a registered function's failure and sends the four-key envelope.
void WorkerError(WebSocketRPCServerProtocol& self, const std::exception& failure);

/// Masks passwords in `err_text`, skips a closed connection, sends the three-key envelope and
/// absorbs every failure of the send.
void _safe_send_error(WebSocketRPCServerProtocol& self, const Value& func_name, const Value& call_id,
                      const Value& err_text, bool isBinary);

/// WorkerReply for results computed away from the call's task (loop thread): the reply goes
/// at once, the rows of a stream in a tracked task; a failure becomes an envelope.
void _reply_or_error(const Conn& self, CallResponse response);

/// Reports one run to the metrics hook; never throws because of the hook.
void _record_metrics(WebSocketRPCServerProtocol& self, const std::string& funcName, double started, bool ok);

}  // namespace corvane::detail
