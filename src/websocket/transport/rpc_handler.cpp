#include "websocket/transport/handler.hpp"

#include "websocket/intake.hpp"

namespace corvane::detail {
namespace {

class RpcHandler : public MessageHandler {
public:
    explicit RpcHandler(std::shared_ptr<WebSocketRPCServerProtocol> conn) : conn_(std::move(conn)) {}

    void attach(std::shared_ptr<Transport> transport) override { conn_->attach(std::move(transport)); }
    Task<void> on_message(Payload payload, bool isBinary) override {
        return conn_->onMessage(std::move(payload), isBinary);
    }
    // Tracked with the connection's calls, so that a call running within the message's own
    // task is cancelled when the connection closes.
    void start_message(const boost::asio::any_io_executor&, Payload payload, bool isBinary) override {
        detail::start_message(conn_, std::move(payload), isBinary);
    }
    void on_close(bool wasClean, int code, const std::string& reason) override { conn_->onClose(wasClean, code, reason); }

private:
    std::shared_ptr<WebSocketRPCServerProtocol> conn_;
};

}  // namespace

HandlerFactory rpc_handlers(std::function<std::shared_ptr<WebSocketRPCServerProtocol>()> build) {
    return [build = std::move(build)]() -> std::shared_ptr<MessageHandler> {
        return std::make_shared<RpcHandler>(build());
    };
}

}  // namespace corvane::detail
