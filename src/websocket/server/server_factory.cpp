/*
 * Holds a server factory's options and makes its protocol objects. Construction fills every option
 * with a default, and later calls overlay only the fields their caller set, so successive calls
 * add up. A subclass offers and accepts permessage-deflate alone.
 */
#include <corvane/protocol.hpp>
#include <corvane/server_factory.hpp>

#include <corvane/errors.hpp>

#include "websocket/transport/connection_config.hpp"

namespace corvane {
namespace {

// The values of every option before any call changes it.
ProtocolOptions default_options() {
    ProtocolOptions o;
    o.allowedOrigins = std::vector<std::string>{"*"};
    o.allowNullOrigin = false;
    o.maxMessagePayloadSize = 0;
    o.maxFramePayloadSize = 0;
    // Returns an empty optional whatever the client offers, so no offer is accepted until a caller
    // supplies another acceptor.
    o.perMessageCompressionAccept = CompressionAcceptor([](const std::vector<CompressionOffer>&) {
        return std::optional<CompressionAccept>();
    });
    o.autoPingInterval = 0;
    o.autoPingTimeout = 0;
    o.requireMaskedClientFrames = true;
    o.autoFragmentSize = 0;
    o.outgoingHighWaterMark = detail::ConnectionConfig::default_outgoing_high_water;
    o.outgoingQueueLimit = detail::ConnectionConfig::default_outgoing_limit;
    return o;
}

// Tests whether the option is present, not its value: after an interval of 30, an explicit 0
// replaces it, while an unset field leaves 30. An option can therefore be changed but never
// returned to unset.
template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
    if (from) into = from;
}

}  // namespace

WebSocketServerFactory::WebSocketServerFactory(std::string url) : url_(std::move(url)), options_(default_options()) {}

WebSocketServerFactory::~WebSocketServerFactory() = default;

// A new option needs a line here as well as a default, or a caller's value for it is silently
// ignored.
void WebSocketServerFactory::setProtocolOptions(const ProtocolOptions& o) {
    take(options_.allowedOrigins, o.allowedOrigins);
    take(options_.allowNullOrigin, o.allowNullOrigin);
    take(options_.maxMessagePayloadSize, o.maxMessagePayloadSize);
    take(options_.maxFramePayloadSize, o.maxFramePayloadSize);
    take(options_.perMessageCompressionAccept, o.perMessageCompressionAccept);
    take(options_.autoPingInterval, o.autoPingInterval);
    take(options_.autoPingTimeout, o.autoPingTimeout);
    take(options_.requireMaskedClientFrames, o.requireMaskedClientFrames);
    take(options_.autoFragmentSize, o.autoFragmentSize);
    take(options_.outgoingHighWaterMark, o.outgoingHighWaterMark);
    take(options_.outgoingQueueLimit, o.outgoingQueueLimit);
}

std::shared_ptr<WebSocketRPCServerProtocol> WebSocketServerFactory::buildProtocol() {
    // Checked at each build, so a factory can be constructed first and given its `protocol`
    // afterwards.
    if (!protocol) throw RuntimeError("the server factory has no protocol");
    return protocol();
}

void WebSocketServerFactory::start_tasks() {}

std::vector<CompressionOffer> SafariEnabledServerFactory::get_compression_offers() const {
    return {CompressionOffer::permessage_deflate()};
}

std::optional<CompressionAccept> SafariEnabledServerFactory::accept_compression_offer(
    const CompressionOffer& offer) const {
    // An empty result declines this one offer without raising an error.
    if (!offer.is_permessage_deflate()) return std::nullopt;
    return CompressionAccept{offer};
}

}  // namespace corvane
