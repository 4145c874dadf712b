#pragma once
// How `SessionContext::start` reads its expiry text and its peer text.

#include <corvane/session/storage/session_storage_backend.hpp>

#include <string_view>

namespace corvane::detail {

/// A local date-time written "%Y-%m-%d %H:%M:%S" (the whole text, a real date and time), or
/// none for anything else: a session without expiry.
SessionStorageBackend::Expiry parse_session_expiry(std::string_view text);

/// The peer text as the WebSocket layer writes it, "type:host:port", split at every ":"
/// (empty pieces kept): three or more pieces give type, host and port (the rest is dropped),
/// two give type and host, one gives the host alone.
struct PeerPieces {
    OptionalText host_type;
    OptionalText host;
    OptionalText port;
};
PeerPieces split_peer(std::string_view peer);

}  // namespace corvane::detail
