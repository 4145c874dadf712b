#pragma once
/// \file
/// The server factory that `run` and `run_ssl` build: it holds the options every connection
/// is served with and builds one protocol object per accepted connection. An application may
/// pass its own factory class (such as `SafariEnabledServerFactory`) to `run`.

#include <corvane/compression.hpp>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class WebSocketRPCServerProtocol;

/// Options of the connections a factory serves. A call of `setProtocolOptions` changes the
/// options it names (the ones set here) and leaves the others as they are.
struct ProtocolOptions {
    /// Origins that may connect; "*" in a pattern matches any run of characters. Default: {"*"}.
    std::optional<std::vector<std::string>> allowedOrigins{};
    /// Whether the origin "null" may connect. Default: false.
    std::optional<bool> allowNullOrigin{};
    /// Largest message and frame payload in bytes; 0 means no limit. Default: 0.
    std::optional<std::size_t> maxMessagePayloadSize{};
    std::optional<std::size_t> maxFramePayloadSize{};
    /// Chooses the permessage-deflate offer to accept. Default: none accepted.
    std::optional<CompressionAcceptor> perMessageCompressionAccept{};
    /// Seconds between pings, and seconds to wait for each pong; 0 means no pings. Default: 0.
    std::optional<double> autoPingInterval{};
    std::optional<double> autoPingTimeout{};
    /// Client frames must be masked. The server always requires it; false is not honoured.
    std::optional<bool> requireMaskedClientFrames{};
    /// Outgoing messages are split into frames of this many bytes; 0 means one frame per
    /// message. Default: 0.
    std::optional<std::size_t> autoFragmentSize{};
    /// Bytes waiting to be sent on one connection above which it reads no new message until
    /// they have gone out (the client feels TCP back-pressure). Default: 4 MiB.
    std::optional<std::size_t> outgoingHighWaterMark{};
    /// Bytes waiting to be sent on one connection that, held for longer than the pong timeout
    /// (10 s without pings), close it with 1008. Default: 64 MiB.
    std::optional<std::size_t> outgoingQueueLimit{};
};

class WebSocketServerFactory {
public:
    /// `url` is the server's address, "ws://HOST:PORT" or "wss://HOST:PORT".
    explicit WebSocketServerFactory(std::string url);
    virtual ~WebSocketServerFactory();
    WebSocketServerFactory(const WebSocketServerFactory&) = delete;
    WebSocketServerFactory& operator=(const WebSocketServerFactory&) = delete;

    const std::string& url() const noexcept { return url_; }

    /// The event loop the server runs on; set by `run` before serving.
    boost::asio::io_context* loop = nullptr;
    /// Builds the protocol object of one connection, without arguments; set by `run`.
    std::function<std::shared_ptr<WebSocketRPCServerProtocol>()> protocol;

    /// Changes the options set in `options`.
    virtual void setProtocolOptions(const ProtocolOptions& options);
    /// Every option as it now stands (each one set).
    const ProtocolOptions& protocol_options() const noexcept { return options_; }
    /// The protocol object of a new connection; calls `protocol`.
    virtual std::shared_ptr<WebSocketRPCServerProtocol> buildProtocol();
    /// Called by `run` once `loop` is set, before serving: a factory starts the tasks of its
    /// own on `loop` here (the topic relay its delivery loop). The default starts none.
    virtual void start_tasks();

private:
    std::string url_;
    ProtocolOptions options_;
};

/// A factory with a pair of compression operations of its own. The server does not call
/// them; they are there for an application that wants them.
class SafariEnabledServerFactory : public WebSocketServerFactory {
public:
    using WebSocketServerFactory::WebSocketServerFactory;

    /// A new list holding one permessage-deflate offer with default settings.
    std::vector<CompressionOffer> get_compression_offers() const;
    /// An acceptance of `offer` when it is a permessage-deflate offer, else none.
    std::optional<CompressionAccept> accept_compression_offer(const CompressionOffer& offer) const;
};

/// A factory class as `run` takes it: builds a factory from the server's address.
using ServerFactoryClass = std::function<std::shared_ptr<WebSocketServerFactory>(const std::string& url)>;

/// The factory class of `Factory`, e.g. `factory_class<SafariEnabledServerFactory>()`.
template <class Factory>
ServerFactoryClass factory_class() {
    return [](const std::string& url) -> std::shared_ptr<WebSocketServerFactory> { return std::make_shared<Factory>(url); };
}

}  // namespace corvane
