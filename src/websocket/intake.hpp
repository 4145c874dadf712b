#pragma once
// Every message a browser sends enters here: frame decoding, sorting into calls, upload
// announcements, stream cancellations and callback answers, blob delivery, and the failure
// rules that turn what went wrong into an error envelope. Also the connection's close.

#include "websocket/connection_state.hpp"

namespace corvane::detail {

Task<void> onMessage(Conn self, Payload payload, bool isBinary);

/// Handles one message as `onMessage` does, at once up to its first wait; what must wait is
/// handed to one of the connection's message runners, tasks of `_active_tasks` while they run
/// it: closing the connection cancels them, and with them a call that runs inside one.
void start_message(Conn self, Payload payload, bool isBinary);

/// Sorts one decoded message and handles it.
Task<void> _handle_control(Conn self, Value obj);

void onClose(WebSocketRPCServerProtocol& self, bool wasClean, int code, const std::string& reason);

}  // namespace corvane::detail
