// The relay's delivery loop: each published frame becomes one relay message per subscribed
// connection, frames that cannot be relayed are dropped without stopping the loop, and a
// connection whose send fails does not cost the others their message.
#include <corvane/relay/topic_relay_factory.hpp>

#include "relay_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

namespace corvane::test {
namespace {

// Publishes through a real ZeroMQ socket and checks what lands in the in-memory transport of each
// connection. A publication goes through the key's subscriber thread to the loop, which sends
// every connection of the key one MessagePack message per frame. Deliveries happen only while the
// test thread runs the loop, so a test publishes first and then calls run_until with the number of
// frames it expects.
class RelayDelivery : public RelayFixture {};

TEST_F(RelayDelivery, EveryFrameOfAPublicationReachesEveryConnectionAsAMessageOfItsOwn) {
    Client a = client(), b = client();
    subscribe(a, "sensor_1", "onReading");
    // The key is already live, so this call makes no new ZeroMQ subscription and the fixture's
    // waiting subscribe would time out. Its callback name has no effect: both connections get
    // onReading.
    relay->subscribe(publisher.endpoint, "sensor_1", b.conn, "ignored");
    publisher.publish({"sensor_2", "not ours"});
    // The literal is split because C is a hex digit and would otherwise be read as part of the
    // \xb0 escape.
    publisher.publish({"sensor_1", "", "21.5 \xc2\xb0" "C"});
    run_until([&] { return a.transport->frames.size() >= 3 && b.transport->frames.size() >= 3; });

    for (const Client* c : {&a, &b}) {
        auto messages = c->messages();
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[2].dump(),
                  R"({"funcName":"onReading","args":{"data":"21.5 °C","topic":"sensor_1","tick":1}})");
        EXPECT_EQ(c->data(), (std::vector<std::string>{"sensor_1", "", "21.5 °C"}));
        EXPECT_TRUE(c->transport->frames[0].binary);
    }
}

TEST_F(RelayDelivery, AFrameThatIsNotUtf8IsDroppedWithAWarningAndTheNextOneStillArrives) {
    Client a = client();
    subscribe(a, "t");
    publisher.publish({"t", "\xff\xfe", "after"});
    // The topic counts as a frame, so three frames with one dropped leave two messages.
    run_until_received(a, 2);
    EXPECT_EQ(a.data(), (std::vector<std::string>{"t", "after"}));
    EXPECT_EQ(capture.texts(relay_log, spdlog::level::warn),
              std::vector<std::string>{"pipe_loop dropped a frame of " + key("t") + " that is not valid UTF-8"});
}

TEST_F(RelayDelivery, AConnectionThatCannotSendIsSkippedLoggedAndTriedAgainWithTheNextFrame) {
    Client first = client(), closed = client(), third = client();
    subscribe(first, "t");
    relay->subscribe(publisher.endpoint, "t", closed.conn, "onTick");
    relay->subscribe(publisher.endpoint, "t", third.conn, "onTick");
    closed.transport->open = false;  // sends raise Disconnected, as on a connection gone away

    publisher.publish({"t", "x"});
    run_until([&] { return first.transport->frames.size() >= 2 && third.transport->frames.size() >= 2; });
    EXPECT_EQ(first.data(), (std::vector<std::string>{"t", "x"}));
    EXPECT_EQ(third.data(), (std::vector<std::string>{"t", "x"}));
    // One line for each frame, "t" and "x": the first failed send does not keep the second from
    // being tried.
    EXPECT_EQ(capture.texts("root", spdlog::level::debug),
              std::vector<std::string>(2, "Attempt to send on a closed protocol: Disconnected: connection closed"));
    EXPECT_EQ(relay->get_my_service_keys(closed.conn), std::vector<std::string>{key("t")});
}

TEST_F(RelayDelivery, CallJSFunctionSendsToTheKeysConnectionsAndLogsAnUnknownKey) {
    Client a = client();
    subscribe(a, "t");
    auto call = [&](const std::string& k) {
        Value args = {{"data", "d"}};
        bool done = false;
        // The lambda waits for the completion handler because the coroutine may still use k and
        // args, and the handler writes to done.
        boost::asio::co_spawn(loop, relay->callJSFunction(k, "direct", args), [&](std::exception_ptr) { done = true; });
        run_until([&] { return done; });
    };
    call(key("t"));
    call("tcp://127.0.0.1:1_none");
    relay->unsubscribe(publisher.endpoint, "t", a.conn);
    call(key("t"));  // a key whose list is empty now: nothing sent, nothing logged

    ASSERT_EQ(a.messages().size(), 1u);
    EXPECT_EQ(a.messages()[0].dump(), R"({"funcName":"direct","args":{"data":"d"}})");
    auto lines = capture.texts(relay_log, spdlog::level::debug);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "no clients registered for 'tcp://127.0.0.1:1_none'"), 1);
    // Counting by prefix as well shows that the emptied key logged no such line of its own.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("no clients"); }), 1);
}

}  // namespace
}  // namespace corvane::test
