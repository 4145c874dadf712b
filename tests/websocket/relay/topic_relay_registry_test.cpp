// The relay's subscription registry against real subscriber threads and a real publisher:
// what subscribe and the three ways of leaving do to keys, threads and deliveries.
#include <corvane/relay/topic_relay_factory.hpp>

#include "relay_fixture.hpp"

#include <corvane/errors.hpp>

namespace corvane::test {
namespace {

using spdlog::level::debug;
using spdlog::level::info;

// Follows keys through their life: started by a first subscribe, shared by later ones, torn down
// when the last connection leaves by unsubscribe, unsubscribe_client or closing, and made live
// again by a new subscribe. The calls change the registry on the test thread, so their effects are
// checked at once, while lines of the subscriber threads have to be waited for. The fake
// connections share this one peer text, so log lines cannot tell two clients apart; the tests ask
// get_my_service_keys for that.
const std::string peer = "tcp:127.0.0.1:50000";

class RelayRegistry : public RelayFixture {};

TEST_F(RelayRegistry, TheFirstSubscribeStartsTheKeyAndLaterOnesOnlyAddConnections) {
    Client a = client(), b = client();
    EXPECT_EQ(subscribe(a, "t", "first"), 1u);
    // Calls the relay directly, since a live key sends no second subscription for the fixture to
    // wait for. The result stays 1 because it counts keys, not connections.
    EXPECT_EQ(relay->subscribe(publisher.endpoint, "t", b.conn, "second"), 1u);
    // The connection is already listed, so this adds nothing: below there are three "subscribe:"
    // lines but only two "subscribing client" lines.
    EXPECT_EQ(relay->subscribe(publisher.endpoint, "t", a.conn, "third"), 1u);

    const std::string k = key("t");
    const std::string forwarder = "process_subscription forwarder: " + publisher.endpoint;
    std::vector<std::string> lines;  // the calls' own lines: the thread's come when they come
    for (auto& text : capture.texts(relay_log, info))
        if (text != forwarder) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"starting SUBSCRIBER", "subscribe: " + k,
                                               "kick_start new service " + publisher.endpoint,
                                               "subscribing client " + peer, "subscribe: " + k,
                                               "subscribing client " + peer, "subscribe: " + k}));
    wait_log(info, forwarder);
    EXPECT_EQ(occurrences(debug, "subscribe: added client for " + k), 2u);
    EXPECT_EQ(relay->get_my_service_keys(a.conn), std::vector<std::string>{k});

    // Both connections get each frame once, sent to the callback the key started with.
    publisher.publish({"t", "x"});
    run_until([&] { return a.transport->frames.size() >= 2 && b.transport->frames.size() >= 2; });
    EXPECT_EQ(a.data(), (std::vector<std::string>{"t", "x"}));
    EXPECT_EQ(b.data(), (std::vector<std::string>{"t", "x"}));
    EXPECT_EQ(b.messages()[0]["funcName"], "first");
}

TEST_F(RelayRegistry, TheResultCountsEveryKeyEverSubscribed) {
    Client a = client();
    EXPECT_EQ(subscribe(a, "one"), 1u);
    EXPECT_EQ(subscribe(a, "two"), 2u);
    relay->unsubscribe(publisher.endpoint, "one", a.conn);
    relay->unsubscribe(publisher.endpoint, "two", a.conn);
    // The result is 3 although "one" and "two" have no connections left: an emptied key stays in
    // the registry and goes on counting.
    EXPECT_EQ(subscribe(a, "three"), 3u);
    EXPECT_EQ(relay->subscribed_keys(), (std::vector<std::string>{key("one"), key("two"), key("three")}));
    EXPECT_EQ(relay->get_my_service_keys(a.conn), std::vector<std::string>{key("three")});
}

TEST_F(RelayRegistry, TheLastUnsubscribeTearsTheKeyDownAndASubscribeMakesItLiveAgain) {
    Client a = client();
    subscribe(a, "t", "old");
    relay->unsubscribe(publisher.endpoint, "t", a.conn);

    const std::string k = key("t");
    EXPECT_EQ(occurrences(info, "unregistered client " + peer), 1u);
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + k), 1u);
    // The subscriber thread ends without waiting for another publication.
    wait_log(info, "process_subscription thread exiting for " + k);
    // Needs no wait of its own, because the thread logs its clean-up before the exit line just
    // seen.
    EXPECT_EQ(occurrences(debug, "Cleaning up subscription resources"), 1u);
    // The key is still known after its teardown, but it no longer lists the connection.
    EXPECT_EQ(relay->subscribed_keys(), std::vector<std::string>{k});
    EXPECT_TRUE(relay->get_my_service_keys(a.conn).empty());

    subscribe(a, "t", "new");
    // The new subscriber thread logs its start on its own.
    wait_log(info, "process_subscription forwarder: " + publisher.endpoint, 2);
    // A publication of the topic alone is one frame and so gives one message. Its funcName shows
    // that a restarted key takes the new callback, unlike a live one.
    publisher.publish({"t"});
    run_until_received(a, 1);
    ASSERT_EQ(a.messages().size(), 1u);
    EXPECT_EQ(a.messages()[0]["funcName"], "new");
}

TEST_F(RelayRegistry, UnsubscribeOfAConnectionOrKeyNotListedChangesNothing) {
    Client a = client(), stranger = client();
    subscribe(a, "t");
    relay->unsubscribe(publisher.endpoint, "t", stranger.conn);
    relay->unsubscribe(publisher.endpoint, "never", a.conn);

    EXPECT_EQ(occurrences(info, "unregistered client " + peer), 0u);
    // Only the key that was never subscribed is reported as not registered, and asking for it does
    // not create it.
    EXPECT_EQ(occurrences(debug, "client not registered for '" + key("never") + "'"), 1u);
    EXPECT_EQ(relay->subscribed_keys(), std::vector<std::string>{key("t")});
    // A delivery proves that the stranger's unsubscribe left the live key working.
    publisher.publish({"t"});
    run_until_received(a, 1);
    EXPECT_EQ(a.data(), std::vector<std::string>{"t"});
}

TEST_F(RelayRegistry, UnsubscribeClientLeavesExactlyTheKeysThatListTheConnection) {
    Client a = client(), b = client();
    subscribe(a, "sensor_1");  // a topic with "_": the key still splits back to itself
    subscribe(b, "other");
    subscribe(a, "x");
    relay->unsubscribe_client(a.conn);

    EXPECT_EQ(occurrences(debug, "unsubscribe requested client " + peer), 3u);
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + key("sensor_1")), 1u);
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + key("x")), 1u);
    EXPECT_TRUE(relay->get_my_service_keys(a.conn).empty());
    // The other connection has the same peer text and still keeps its key, so leaving goes by the
    // connection and not by its peer.
    EXPECT_EQ(relay->get_my_service_keys(b.conn), std::vector<std::string>{key("other")});
}

TEST_F(RelayRegistry, TheKeysOfAConnectionThatNeverSubscribedAreAKeyError) {
    // A connection that subscribed once and left gets an empty list instead, as the tests above
    // show.
    EXPECT_THROW(relay->get_my_service_keys(client().conn), KeyError);
}

// The relay does not keep a closed connection: closing leaves every key, and a connection
// that closed before it subscribed is taken out again at once.
TEST_F(RelayRegistry, AConnectionThatClosesIsUnsubscribed) {
    Client a = client(), b = client();
    subscribe(a, "t");
    relay->subscribe(publisher.endpoint, "t", b.conn, "onTick");
    a.conn->onClose(true, 1000, "");
    EXPECT_TRUE(relay->get_my_service_keys(a.conn).empty());
    EXPECT_EQ(relay->get_my_service_keys(b.conn), std::vector<std::string>{key("t")});
    // The key still lists b, so the first close must not tear it down; the count becomes 1 only
    // when b closes too.
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + key("t")), 0u);

    b.conn->onClose(true, 1000, "");
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + key("t")), 1u);

    Client closed = client();
    closed.conn->onClose(true, 1000, "");
    // The fixture's subscribe is not used, because the key is torn down again within this call and
    // its subscription might never reach the publisher.
    relay->subscribe(publisher.endpoint, "late", closed.conn, "cb");
    EXPECT_TRUE(relay->get_my_service_keys(closed.conn).empty());
    EXPECT_EQ(occurrences(info, "unregistering from poller service-key:" + key("late")), 1u);
}

// Adds nothing to its base; it only gives typeid a different class to find.
class Application : public WebSocketRPCServerProtocol {};

TEST_F(RelayRegistry, BuiltConnectionsAreNewObjectsOfTheProtocolClassThatFindTheirRelay) {
    auto plain = relay->buildProtocol();
    // Dereferencing gives the dynamic type of the object, not the declared type of the pointer.
    EXPECT_EQ(typeid(*plain), typeid(WebSocketRPCServerProtocol));
    relay->protocol = [] { return std::make_shared<Application>(); };
    auto first = relay->buildProtocol(), second = relay->buildProtocol();
    EXPECT_NE(first, second);
    EXPECT_EQ(typeid(*first), typeid(Application));
    EXPECT_EQ(TopicRelayFactory::of(*first), relay);
    // This connection was made by the fixture and not by buildProtocol, so it has no relay to
    // find.
    EXPECT_EQ(TopicRelayFactory::of(*client().conn), nullptr);
}

TEST_F(RelayRegistry, CompressionHooksOfferAndAcceptPermessageDeflateOnly) {
    auto offers = relay->get_compression_offers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].is_permessage_deflate());
    EXPECT_TRUE(relay->accept_compression_offer(offers[0]));
    EXPECT_FALSE(relay->accept_compression_offer(CompressionOffer{"x-webkit-deflate-frame", {}}));
}

}  // namespace
}  // namespace corvane::test
