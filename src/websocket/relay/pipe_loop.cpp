// The delivery side of the topic relay: the loop on the event loop that reads what the
// subscriber threads forward, one frame per key and cycle, and sends each frame to the key's
// connections.
#include "websocket/relay/topic_relay.hpp"

#include "websocket/messages.hpp"
#include "websocket/relay/relay_logger.hpp"
#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

namespace corvane::detail {

Task<void> TopicRelay::pipe_loop() {
    auto keep = shared_from_this();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer idle(executor);
    tickcount_ += 1;
    for (;;) {
        std::vector<std::shared_ptr<LoopEnd>> to_close;  // closed here, on the loop thread
        auto snapshot = cycle_snapshot(to_close);
        if (!snapshot) co_return;
        std::vector<zmq_pollitem_t> items;
        for (auto& [key, end] : *snapshot) items.push_back({end->socket.handle(), 0, ZMQ_POLLIN, 0});
        int ready = 0;
        try {
            if (!items.empty()) ready = zmq::poll(items, std::chrono::milliseconds(0));
        } catch (const zmq::error_t& e) {
            relay_logger()->warn("pipe_loop poll error: {} (errno={})", e.what(), e.num());
        }
        if (ready <= 0) {
            idle.expires_after(idle_sleep);
            co_await idle.async_wait(boost::asio::use_awaitable);
            continue;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].revents != ZMQ_POLLIN) continue;
            const auto& [key, end] = (*snapshot)[i];
            try {
                co_await deliver_one(key, end);
            } catch (const std::exception& e) {
                // The loop serves every key: a frame that cannot be relayed is lost, not the loop.
                relay_logger()->warn("pipe_loop could not relay a frame of {}: {}", key, describe(e));
            }
        }
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
}

std::optional<TopicRelay::Snapshot> TopicRelay::cycle_snapshot(std::vector<std::shared_ptr<LoopEnd>>& to_close) {
    std::lock_guard lock(mutex_);
    to_close.swap(retired_);
    if (stopping_) {
        for (auto& entry : live_)
            if (entry.second.pipe) to_close.push_back(std::move(entry.second.pipe));
        return std::nullopt;
    }
    Snapshot snapshot;
    for (auto& entry : live_)
        if (entry.second.pipe) snapshot.emplace_back(entry.first, entry.second.pipe);
    return snapshot;
}

// Reads one frame of `key` and sends it to the key's connections. The read happens under the
// lock, so a frame is never read from a key that a teardown on another thread has removed.
Task<void> TopicRelay::deliver_one(const std::string& key, const std::shared_ptr<LoopEnd>& end) {
    std::string data;
    std::string topic;
    std::string callback;
    {
        std::lock_guard lock(mutex_);
        auto live = live_.find(key);
        if (live == live_.end() || live->second.pipe != end) co_return;
        zmq::message_t frame;
        if (!end->socket.recv(frame, zmq::recv_flags::dontwait)) co_return;
        auto listed = clients_.find(key);
        if (listed == clients_.end() || listed->second.empty()) co_return;  // nobody to send it to
        data = frame.to_string();
        topic = live->second.topic;
        callback = live->second.callback;
    }
    if (first_invalid_utf8(data) != data.size()) {
        relay_logger()->warn("pipe_loop dropped a frame of {} that is not valid UTF-8", key);
        co_return;
    }
    Value args = Value::object();
    args["data"] = std::move(data);
    args["topic"] = std::move(topic);
    args["tick"] = tickcount_;
    co_await callJSFunction(key, std::move(callback), std::move(args));
}

Task<void> TopicRelay::callJSFunction(std::string key, std::string funcName, Value args) {
    std::vector<RelayClient> targets;
    {
        std::lock_guard lock(mutex_);
        auto listed = clients_.find(key);
        if (listed == clients_.end()) {
            relay_logger()->debug("no clients registered for '{}'", key);
            co_return;
        }
        for (const auto& weak : listed->second)
            if (auto client = weak.lock()) targets.push_back(std::move(client));
    }
    const Value message = client_call_message(std::move(funcName), std::move(args));
    for (const auto& client : targets) {
        try {
            client->sendSerializedMessage(message, true);
        } catch (const Disconnected& e) {
            log::root()->debug("Attempt to send on a closed protocol: {}", describe(e));
        } catch (const std::system_error& e) {
            log::root()->debug("Attempt to send on a closed protocol: {}", describe(e));
        } catch (const boost::system::system_error& e) {
            log::root()->debug("Attempt to send on a closed protocol: {}", describe(e));
        }
    }
}

}  // namespace corvane::detail
