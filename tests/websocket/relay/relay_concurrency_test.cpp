// Subscriptions that change on a worker thread while the loop delivers, as they do when
// plain (pool-run) methods subscribe: every frame reaches only the connections of its key, and
// under ThreadSanitizer no socket or map is touched by two threads at once.
#include <corvane/relay/topic_relay_factory.hpp>

#include "relay_fixture.hpp"

#include <atomic>
#include <thread>

namespace corvane::test {
namespace {

class RelayConcurrency : public RelayFixture {};

TEST_F(RelayConcurrency, KeysStartingAndEndingOnAnotherThreadWhileFramesAreDelivered) {
    Client steady = client(), churning = client();
    subscribe(steady, "steady");
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 40; ++i) {
            relay->subscribe(publisher.endpoint, "churn", churning.conn, "onChurn");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            relay->unsubscribe(publisher.endpoint, "churn", churning.conn);
        }
        done = true;
    });
    while (!done) {
        publisher.publish({"steady", "s"});
        publisher.publish({"churn", "c"});
        loop.restart();
        loop.run_for(std::chrono::milliseconds(2));
    }
    worker.join();
    run_until_received(steady, 2);
    ASSERT_GE(steady.messages().size(), 2u) << "the steady key's frames stopped arriving";
    EXPECT_EQ(relay->subscribed_keys(), (std::vector<std::string>{key("steady"), key("churn")}));
    wait_log(spdlog::level::info, "process_subscription thread exiting for " + key("churn"), 40);

    // After the churn the key still delivers: subscribed once more, the connection gets its
    // frames (published until one arrives, as the new subscriber needs a moment to connect).
    const std::size_t churned = churning.transport->frames.size();
    relay->subscribe(publisher.endpoint, "churn", churning.conn, "onChurn");
    run_until([&] {
        publisher.publish({"churn", "c"});
        return churning.transport->frames.size() > churned;
    });
    ASSERT_GT(churning.transport->frames.size(), churned) << "no frame reached the connection subscribed again";

    for (const auto& m : steady.messages()) EXPECT_EQ(m["args"]["topic"], "steady");
    for (const auto& m : churning.messages()) {
        EXPECT_EQ(m["funcName"], "onChurn");
        EXPECT_EQ(m["args"]["topic"], "churn");
    }
}

}  // namespace
}  // namespace corvane::test
