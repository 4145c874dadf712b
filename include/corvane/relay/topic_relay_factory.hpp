#pragma once
/// \file
/// `TopicRelayFactory`: a server factory that relays ZeroMQ publications to browsers. Pass
/// `factory_class<TopicRelayFactory>()` to `run`; then, from a method of your server class,
/// subscribe the calling connection to a publisher:
///
/// \code
/// void Ticker::watch(std::string topic) {
///     auto relay = corvane::TopicRelayFactory::of(*this);
///     relay->subscribe("tcp://127.0.0.1:5556", topic, shared_from_this(), "onTick");
/// }
/// \endcode
///
/// Every frame the publisher sends on that topic reaches the browser function "onTick" as
/// {"funcName": "onTick", "args": {"data": TEXT, "topic": TOPIC, "tick": N}}, one message per
/// frame. One subscriber thread runs per endpoint and topic (the service key, endpoint + "_" +
/// topic); the relay's delivery loop on the event loop does all the sending. A connection that
/// closes is unsubscribed from every key.

#include <corvane/compression.hpp>
#include <corvane/server_factory.hpp>
#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class WebSocketRPCServerProtocol;

namespace detail {
class TopicRelay;
}

/// A simple broadcast server: it broadcasts every frame its ZeroMQ subscriptions receive to
/// the connections subscribed to that subscription. The registry operations may be called
/// from any thread (from an asynchronous method on the loop, or a plain one on the pool).
class TopicRelayFactory : public WebSocketServerFactory, public std::enable_shared_from_this<TopicRelayFactory> {
public:
    using Connection = std::shared_ptr<WebSocketRPCServerProtocol>;

    /// Builds plain `WebSocketRPCServerProtocol` objects until `run` sets the application's
    /// class. Logs "starting SUBSCRIBER".
    explicit TopicRelayFactory(std::string url);
    /// Stops and joins every subscriber thread; the delivery loop ends at its next cycle.
    ~TopicRelayFactory() override;

    /// The relay factory that built `connection`, or null when no relay built it (or the
    /// relay is gone).
    static std::shared_ptr<TopicRelayFactory> of(const WebSocketRPCServerProtocol& connection);

    /// Builds the connection's object and remembers this factory on it for `of`.
    std::shared_ptr<WebSocketRPCServerProtocol> buildProtocol() override;
    /// Starts the delivery loop on `loop`.
    void start_tasks() override;

    /// Subscribes `client` to the publisher at `service_address` for `topic`; its frames go to
    /// the browser function `callback` (the first subscription of a key chooses the callback).
    /// Returns the number of keys ever subscribed on this factory.
    std::size_t subscribe(const std::string& service_address, const std::string& topic, const Connection& client,
                          const std::string& callback);
    /// Removes `client` from the key; the key's last connection stops its subscription.
    void unsubscribe(const std::string& service_address, const std::string& topic, const Connection& client);
    /// Removes `client` from every key that lists it.
    void unsubscribe_client(const Connection& client);
    /// The keys `client` is subscribed to, in the order of subscription. Throws KeyError for a
    /// connection that never subscribed.
    std::vector<std::string> get_my_service_keys(const Connection& client) const;
    /// Every key ever subscribed, in the order of first subscription.
    std::vector<std::string> subscribed_keys() const;

    /// Sends {"funcName": funcName, "args": args} to every connection subscribed to `key`.
    Task<void> callJSFunction(std::string key, std::string funcName, Value args);

    /// A new list holding one permessage-deflate offer with default settings.
    std::vector<CompressionOffer> get_compression_offers() const;
    /// An acceptance of `offer` when it is a permessage-deflate offer, else none.
    std::optional<CompressionAccept> accept_compression_offer(const CompressionOffer& offer) const;

private:
    std::shared_ptr<detail::TopicRelay> relay_;
};

}  // namespace corvane
