#pragma once
// The transport a handler holds: it reaches the WebSocket session only while the session
// lives. Objects that outlive their connection (a protocol object kept by a late pool job)
// thus never keep a socket alive past its event loop; a send then fails as Disconnected.

#include <corvane/transport.hpp>

#include <memory>
#include <string>

namespace corvane::detail {

class WeakTransport : public Transport {
public:
    WeakTransport(std::weak_ptr<Transport> session, std::string peer, boost::asio::any_io_executor executor)
        : session_(std::move(session)), peer_(std::move(peer)), executor_(std::move(executor)) {}

    void sendMessage(std::string payload, bool isBinary) override;
    bool isOpen() const override;
    std::string peer() const override { return peer_; }
    std::size_t queued_bytes() const override;
    boost::asio::any_io_executor get_executor() const override { return executor_; }

private:
    std::weak_ptr<Transport> session_;
    std::string peer_;
    boost::asio::any_io_executor executor_;
};

}  // namespace corvane::detail
