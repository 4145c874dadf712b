/*
 * Connects WebSocket RPC connections to a shared topic relay. The factory stamps every connection
 * it builds with a weak link back to itself, so code that holds only a connection can reach the
 * relay through `of`. Registry calls and `callJSFunction` are passed straight to the one
 * `TopicRelay` the factory creates. Forwarding to clients needs `start_tasks`, called after `loop`
 * has been set, because that is what starts the delivery loop.
 */
#include <corvane/relay/topic_relay_factory.hpp>

#include "websocket/connection_state.hpp"
#include "websocket/relay/relay_logger.hpp"
#include "websocket/relay/topic_relay.hpp"
#include "websocket/runtime/spawn.hpp"

#include <corvane/errors.hpp>
#include <corvane/protocol.hpp>

namespace corvane {
namespace {

// The first line of a relay factory's life, logged before anything else is built.
std::string starting(std::string url) {
    detail::relay_logger()->info("starting SUBSCRIBER");
    return url;
}

}  // namespace

// `starting` runs while the base class's argument is evaluated, which is why its log line precedes
// both the base and `relay_`.
TopicRelayFactory::TopicRelayFactory(std::string url)
    : WebSocketServerFactory(starting(std::move(url))), relay_(std::make_shared<detail::TopicRelay>()) {
    protocol = [] { return std::make_shared<WebSocketRPCServerProtocol>(); };
}

// Stops explicitly instead of leaving it to the relay's own destructor, which runs only once the
// last shared owner lets go. Blocks until the subscriber threads have been joined.
TopicRelayFactory::~TopicRelayFactory() { relay_->stop(); }

std::shared_ptr<TopicRelayFactory> TopicRelayFactory::of(const WebSocketRPCServerProtocol& connection) {
    auto factory = detail::ProtocolAccess::state(connection).built_by.lock();
    // Null both when the factory is already gone and when the connection was built by another kind
    // of factory.
    return std::dynamic_pointer_cast<TopicRelayFactory>(factory);
}

std::shared_ptr<WebSocketRPCServerProtocol> TopicRelayFactory::buildProtocol() {
    auto connection = WebSocketServerFactory::buildProtocol();
    // The link is weak so that a connection does not keep its factory alive. The factory itself
    // must be owned by a `shared_ptr`; otherwise this link is empty and `of` returns null.
    detail::state_of(*connection).built_by = weak_from_this();
    return connection;
}

void TopicRelayFactory::start_tasks() {
    if (!loop) throw RuntimeError("the topic relay has no event loop to deliver on");
    detail::spawn_logged(loop->get_executor(), detail::relay_logger(), "pipe_loop", relay_->pipe_loop());
}

std::size_t TopicRelayFactory::subscribe(const std::string& service_address, const std::string& topic,
                                         const Connection& client, const std::string& callback) {
    return relay_->subscribe(service_address, topic, client, callback);
}

void TopicRelayFactory::unsubscribe(const std::string& service_address, const std::string& topic,
                                    const Connection& client) {
    relay_->unsubscribe(service_address, topic, client);
}

void TopicRelayFactory::unsubscribe_client(const Connection& client) { relay_->unsubscribe_client(client); }

std::vector<std::string> TopicRelayFactory::get_my_service_keys(const Connection& client) const {
    return relay_->get_my_service_keys(client);
}

std::vector<std::string> TopicRelayFactory::subscribed_keys() const { return relay_->subscribed_keys(); }

Task<void> TopicRelayFactory::callJSFunction(std::string key, std::string funcName, Value args) {
    return relay_->callJSFunction(std::move(key), std::move(funcName), std::move(args));
}

std::vector<CompressionOffer> TopicRelayFactory::get_compression_offers() const {
    return {CompressionOffer::permessage_deflate()};
}

std::optional<CompressionAccept> TopicRelayFactory::accept_compression_offer(const CompressionOffer& offer) const {
    // An empty result declines the offer; an accepted one is answered with the same offer.
    if (!offer.is_permessage_deflate()) return std::nullopt;
    return CompressionAccept{offer};
}

}  // namespace corvane
