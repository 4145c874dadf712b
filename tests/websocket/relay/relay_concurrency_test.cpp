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

    for (const auto& m : steady.messages()) EXPECT_EQ(m["args"]["topic"], "steady");
    for (const auto& m : churning.messages()) EXPECT_EQ(m["funcName"], "onChurn");
    EXPECT_EQ(relay->subscribed_keys(), (std::vector<std::string>{key("steady"), key("churn")}));
    wait_log(spdlog::level::info, "process_subscription thread exiting for " + key("churn"), 40);
}

}  // namespace
}  // namespace corvane::test
