#pragma once
// Messages between the server and its worker processes: a 4-byte big-endian length, then one
// MessagePack value. Blocking I/O on a connected Unix stream socket; also passing a socket
// descriptor to another process.

#include <corvane/value.hpp>

#include <optional>

namespace corvane::detail {

/// Writes one message; false when the peer is gone.
bool write_frame(int fd, const Value& message);

/// Reads one message; nothing when the peer closed the socket or sent garbage.
std::optional<Value> read_frame(int fd);

/// Sends `fd_to_pass` over the Unix socket `fd`; false on failure.
bool send_descriptor(int fd, int fd_to_pass);

/// Receives a descriptor sent with send_descriptor; -1 on failure.
int receive_descriptor(int fd);

/// The number of threads of this process.
int thread_count();

}  // namespace corvane::detail
