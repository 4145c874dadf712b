#pragma once
// Every message a browser sends enters here: frame decoding, sorting into calls, upload
// announcements, stream cancellations and callback answers, blob delivery, and the failure
// rules that turn what went wrong into an error envelope. Also the connection's close.

#include "websocket/connection_state.hpp"

namespace corvane::detail {

Task<void> onMessage(Conn self, Payload payload, bool isBinary);

/// Runs `onMessage` as a task of the connection's `_active_tasks`: closing the connection
/// cancels it, and with it a call that runs inside it.
void start_message(Conn self, Payload payload, bool isBinary);

/// Sorts one decoded message and handles it.
Task<void> _handle_control(Conn self, Value obj);

void onClose(WebSocketRPCServerProtocol& self, bool wasClean, int code, const std::string& reason);

}  // namespace corvane::detail
