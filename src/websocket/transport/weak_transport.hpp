#pragma once
// The transport a handler holds: it reaches the WebSocket session only while the session
// lives. Objects that outlive their connection (a protocol object kept by a late pool job)
// thus never keep a socket alive past its event loop; a send then fails as Disconnected.

#include <corvane/transport.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace corvane::detail {

class WeakTransport : public Transport {
public:
    WeakTransport(const std::shared_ptr<Transport>& session, std::string peer, boost::asio::any_io_executor executor)
        : session_(session), sending_to_(session.get()), peer_(std::move(peer)), executor_(std::move(executor)) {}

    void sendMessage(std::string payload, bool isBinary) override;
    bool isOpen() const override;
    std::string peer() const override { return peer_; }
    std::size_t queued_bytes() const override;
    boost::asio::any_io_executor get_executor() const override { return executor_; }

    /// Called by the session on the loop once it has closed, and when it is destroyed: sends
    /// fail as Disconnected from then on.
    void detach() { sending_to_.store(nullptr, std::memory_order_relaxed); }

private:
    std::weak_ptr<Transport> session_;
    // Sends happen on the loop thread only, where the session ends, so they need not lock
    // `session_` (two atomic operations on a shared count per message) to reach it safely.
    std::atomic<Transport*> sending_to_;
    std::string peer_;
    boost::asio::any_io_executor executor_;
};

}  // namespace corvane::detail
