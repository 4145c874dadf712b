/*
 * Forwards calls to the session: sends go through a raw pointer that `detach` clears, queries
 * through a temporary lock on the weak one.
 */
#include "websocket/transport/weak_transport.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {

void WeakTransport::sendMessage(std::string payload, bool isBinary) {
    Transport* session = sending_to_.load(std::memory_order_relaxed);
    if (!session) throw Disconnected("connection closed");
    session->sendMessage(std::move(payload), isBinary);
}

bool WeakTransport::isOpen() const {
    auto session = session_.lock();
    return session && session->isOpen();
}

std::size_t WeakTransport::queued_bytes() const {
    auto session = session_.lock();
    // A session that is gone counts as having nothing queued.
    return session ? session->queued_bytes() : 0;
}

}  // namespace corvane::detail
