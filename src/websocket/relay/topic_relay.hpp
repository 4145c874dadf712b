#pragma once
// The state and operations behind `TopicRelayFactory`, shared by the factory, its delivery
// loop on the event loop and the close listeners of its connections.
//
// Threads: application code calls the registry operations on any thread; the delivery loop
// runs on the event-loop thread; each live key has a subscriber thread. `mutex_` guards every
// registry map. Each socket has one user: a loop-side end is polled, read and closed by the
// delivery loop only (a teardown hands it over through `retired_`); the thread-side end, the
// SUB socket and the subscriber context belong to the subscriber thread.

#include "websocket/relay/subscriber.hpp"

#include <corvane/protocol.hpp>
#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <nlohmann/ordered_map.hpp>
#include <zmq.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::detail {

/// How long the delivery loop sleeps after a cycle in which no loop-side end had a frame.
inline constexpr std::chrono::milliseconds idle_sleep{20};

using RelayClient = std::shared_ptr<WebSocketRPCServerProtocol>;

/// The loop-side end of a key's socket pair, with its share of the pair's context.
struct LoopEnd {
    std::shared_ptr<zmq::context_t> context;
    zmq::socket_t socket;
};

class TopicRelay : public std::enable_shared_from_this<TopicRelay> {
public:
    ~TopicRelay();

    std::size_t subscribe(const std::string& service_address, const std::string& topic, const RelayClient& client,
                          const std::string& callback);
    void unsubscribe(const std::string& service_address, const std::string& topic, const RelayClient& client);
    void unsubscribe_client(const RelayClient& client);
    std::vector<std::string> get_my_service_keys(const RelayClient& client) const;
    std::vector<std::string> subscribed_keys() const;

    /// The delivery loop; runs on the event loop until `stop`.
    Task<void> pipe_loop();
    Task<void> callJSFunction(std::string key, std::string funcName, Value args);

    /// Stops every subscriber thread and waits for them; the delivery loop ends at its next
    /// cycle. No subscription may follow.
    void stop();

private:
    struct LiveKey {
        std::string topic;
        std::string callback;
        /// How many connections are listed for the key (kept beside the list).
        std::int64_t subscribers = 0;
        /// None while the key's start failed.
        std::shared_ptr<LoopEnd> pipe;
        std::shared_ptr<SubscriberControl> control;
    };
    struct Subscriber {
        std::thread thread;
        std::shared_ptr<SubscriberControl> control;
    };
    using ClientList = std::vector<std::weak_ptr<WebSocketRPCServerProtocol>>;
    using Snapshot = std::vector<std::pair<std::string, std::shared_ptr<LoopEnd>>>;

    void kick_start_new_service_subscription(const std::string& service_address, const std::string& topic,
                                             LiveKey& live);
    void unsubscribe_locked(const std::string& key, const RelayClient& client);
    void tear_down_locked(const std::string& key);
    void watch_close(const RelayClient& client);
    void join_finished_threads_locked();
    /// The live keys' loop-side ends in the order they were stored; none once stopped.
    std::optional<Snapshot> cycle_snapshot(std::vector<std::shared_ptr<LoopEnd>>& to_close);
    Task<void> deliver_one(const std::string& key, const std::shared_ptr<LoopEnd>& end);

    mutable std::mutex mutex_;
    /// Live keys in the order they became live: their subscriber counts, callbacks, pipes and
    /// subscriber threads.
    nlohmann::ordered_map<std::string, LiveKey> live_;
    /// Every key ever subscribed, with its connections in the order of subscription.
    nlohmann::ordered_map<std::string, ClientList> clients_;
    /// Each connection that ever subscribed, with its keys in the order of subscription.
    std::map<std::weak_ptr<WebSocketRPCServerProtocol>, std::vector<std::string>, std::owner_less<>> subscriptions_;
    /// Loop-side ends of torn-down keys, for the delivery loop to close.
    std::vector<std::shared_ptr<LoopEnd>> retired_;
    std::vector<Subscriber> threads_;
    bool stopping_ = false;
    /// Event-loop thread only.
    std::int64_t tickcount_ = 0;
};

}  // namespace corvane::detail
