// The subscription registry of the topic relay: subscribe, unsubscribe and the starts and
// teardowns of service keys.
#include "websocket/relay/topic_relay.hpp"

#include "websocket/connection_state.hpp"
#include "websocket/relay/relay_logger.hpp"
#include "websocket/relay/zpipe.hpp"

#include <corvane/errors.hpp>

#include <boost/core/demangle.hpp>

#include <algorithm>

namespace corvane::detail {
namespace {

// Compares ownership, not addresses, so an entry whose connection has already been destroyed still
// has a distinct identity and cannot match a newer object at the same address. `subscriptions_`
// orders its keys by the same rule.
bool same(const std::weak_ptr<WebSocketRPCServerProtocol>& a, const RelayClient& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

template <class List>
auto find_client(List& list, const RelayClient& client) {
    return std::find_if(list.begin(), list.end(), [&](const auto& w) { return same(w, client); });
}

// The text form of a connection object in log lines: its class and address.
std::string object_text(const RelayClient& client) {
    // The null check has to come first, since the format below dereferences the connection to get
    // its dynamic class.
    if (!client) return "None";
    return fmt::format("<{} object at {}>", boost::core::demangle(typeid(*client).name()), fmt::ptr(client.get()));
}

}  // namespace

// After an earlier `stop` this finds no threads left to join. Without any, destroying a joinable
// `std::thread` would terminate the process.
TopicRelay::~TopicRelay() { stop(); }

std::size_t TopicRelay::subscribe(const std::string& service_address, const std::string& topic,
                                  const RelayClient& client, const std::string& callback) {
    const std::string key = service_address + "_" + topic;
    relay_logger()->info("subscribe: {}", key);
    bool added = false;
    std::size_t keys = 0;
    {
        std::lock_guard lock(mutex_);
        if (live_.find(key) == live_.end()) {
            // A failed start leaves the key live without a pipe: later subscriptions only add
            // connections, and no teardown applies to it.
            LiveKey& live = live_[key];
            live.topic = topic;
            // Set only when the key becomes live: a later subscriber's `callback` is ignored until
            // the key has been torn down and started again.
            live.callback = callback;
            kick_start_new_service_subscription(service_address, topic, live);
        }
        ClientList& list = clients_[key];
        // A connection is listed once per key. If it subscribes twice, the count stays at 1, and a
        // single unsubscribe brings it to 0 and tears the key down.
        if (find_client(list, client) == list.end()) {
            relay_logger()->info("subscribing client {}", client->peer());
            list.push_back(client);
            live_[key].subscribers += 1;
            subscriptions_[client].push_back(key);
            relay_logger()->debug("subscribe: added client for {}", key);
            added = true;
        }
        // Counts the keys ever subscribed, not the live ones: entries of `clients_` outlive a
        // teardown. With one key torn down and another live, the result is 2.
        keys = clients_.size();
    }
    // Must run after the lock is released: for a connection that has already closed, `watch_close`
    // calls `unsubscribe_client`, which takes the non-recursive `mutex_` itself.
    if (added) watch_close(client);
    return keys;
}

// Runs with `mutex_` held. Each key gets a context of its own, shared by the two pipe ends, so
// tearing one key down does not disturb the sockets of another.
void TopicRelay::kick_start_new_service_subscription(const std::string& service_address, const std::string& topic,
                                                     LiveKey& live) {
    relay_logger()->info("kick_start new service {}", service_address);
    auto context = std::make_shared<zmq::context_t>();
    auto [loop_side, thread_side] = zpipe(*context);
    // With no linger, terminating the context does not wait for frames that the other end never
    // read.
    loop_side.set(zmq::sockopt::linger, 0);
    thread_side.set(zmq::sockopt::linger, 0);
    auto control = std::make_shared<SubscriberControl>();
    const std::string key = service_address + "_" + topic;
    live.pipe = std::make_shared<LoopEnd>(LoopEnd{context, std::move(loop_side)});
    live.control = control;
    relay_logger()->debug("kick_start pipe registered for {}", key);
    // Threads of earlier teardowns are collected here, at the next start, so that `threads_` does
    // not grow with every key that comes and goes.
    join_finished_threads_locked();
    std::thread thread = start_subscriber_thread("SubscriptionThread-" + service_address + "-" + topic,
                                                 PipeEnd{context, std::move(thread_side)}, service_address, topic,
                                                 control);
    threads_.push_back({std::move(thread), std::move(control)});
}

// A connection that closes leaves every key. A connection that closed before this call is
// unsubscribed here at once.
void TopicRelay::watch_close(const RelayClient& client) {
    std::weak_ptr<TopicRelay> relay = weak_from_this();
    std::weak_ptr<WebSocketRPCServerProtocol> weak = client;
    // Holds both sides weakly: the listener is stored in the connection's own state, so a strong
    // pointer to the connection would form a cycle and keep it alive.
    auto listener = [relay, weak] {
        auto r = relay.lock();
        auto c = weak.lock();
        if (r && c) r->unsubscribe_client(c);
    };
    if (!state_of(*client).close_listeners.add(this, std::move(listener))) unsubscribe_client(client);
}

void TopicRelay::unsubscribe(const std::string& service_address, const std::string& topic,
                             const RelayClient& client) {
    std::lock_guard lock(mutex_);
    unsubscribe_locked(service_address + "_" + topic, client);
}

// Expects `mutex_` to be held. The key stays in `clients_` even when its list becomes empty,
// whereas a teardown removes it from `live_`; that difference is what lets a later `subscribe`
// start the key afresh.
void TopicRelay::unsubscribe_locked(const std::string& key, const RelayClient& client) {
    auto listed = clients_.find(key);
    if (listed == clients_.end()) {
        relay_logger()->debug("client not registered for '{}'", key);
        return;
    }
    auto live = live_.find(key);
    ClientList& list = listed->second;
    if (auto it = find_client(list, client); it != list.end()) {
        relay_logger()->info("unregistered client {}", client->peer());
        list.erase(it);
        if (live != live_.end()) live->second.subscribers -= 1;
        // Only the key is removed. The connection's own entry remains, so `get_my_service_keys`
        // then returns an empty list instead of throwing.
        if (auto s = subscriptions_.find(client); s != subscriptions_.end())
            std::erase(s->second, key);
    }
    // With two connections listed, the first to leave takes the count from 2 to 1 and nothing more
    // happens; the second takes it to 0 and the key is torn down. This must stay the last step,
    // because the teardown invalidates `live`.
    if (live != live_.end() && live->second.subscribers <= 0 && live->second.pipe) tear_down_locked(key);
}

// The key's loop-side end goes to the delivery loop to be closed, and its subscriber thread is
// told to end; the thread closes its end of the pair, and the pair's context is terminated
// with the last of the two ends.
void TopicRelay::tear_down_locked(const std::string& key) {
    // Moved out before the erase, which destroys the stored element, because the pipe and the
    // control are still needed below.
    LiveKey live = std::move(live_.find(key)->second);
    live_.erase(key);
    relay_logger()->info("unregistering from poller service-key:{}", key);
    retired_.push_back(std::move(live.pipe));
    live.control->stop();
}

void TopicRelay::unsubscribe_client(const RelayClient& client) {
    // Works on a copy of the key list, as `subscribed_keys` takes and releases `mutex_` itself.
    // The lock is then taken anew for each key, so other threads can get in between two keys.
    std::vector<std::string> keys = subscribed_keys();
    for (const auto& key : keys) {
        relay_logger()->debug("unsubscribe requested client {}", client->peer());
        std::lock_guard lock(mutex_);
        // The lookup needs no end check: keys are not removed from `clients_`, so one from the
        // copied list is still there.
        ClientList& list = clients_.find(key)->second;
        if (find_client(list, client) != list.end()) unsubscribe_locked(key, client);
    }
}

std::vector<std::string> TopicRelay::get_my_service_keys(const RelayClient& client) const {
    relay_logger()->debug("get_my_service_keys {}", object_text(client));
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(client);
    // Thrown only for a connection that never subscribed; one that has left all its keys gets an
    // empty list.
    if (it == subscriptions_.end()) throw KeyError(object_text(client));
    return it->second;
}

std::vector<std::string> TopicRelay::subscribed_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(clients_.size());
    for (const auto& entry : clients_) keys.push_back(entry.first);
    return keys;
}

void TopicRelay::join_finished_threads_locked() {
    // Threads that have not marked themselves finished are skipped, so a join here waits at most
    // for the last moments of a thread and does not hold `mutex_` for long. The join must precede
    // the erase, since a joinable `std::thread` may not be destroyed.
    std::erase_if(threads_, [](Subscriber& s) {
        if (!s.control->finished()) return false;
        s.thread.join();
        return true;
    });
}

void TopicRelay::stop() {
    std::vector<Subscriber> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& entry : live_)
            if (entry.second.control) entry.second.control->stop();
        // Also reaches threads whose key was torn down earlier and is no longer in `live_`, but
        // which have not been joined yet.
        for (auto& s : threads_) s.control->stop();
        // The threads are taken out under the lock and joined after it is released, so other
        // registry calls are not blocked during the wait. A repeated `stop` finds the list empty.
        threads.swap(threads_);
    }
    for (auto& s : threads) s.thread.join();
}

}  // namespace corvane::detail
