#pragma once
// A topic relay on a loop run by the test thread, connections on in-memory transports of that
// loop, and a real ZeroMQ publisher on a loopback port that sees the subscriptions made to it.

#include <corvane/relay/topic_relay_factory.hpp>

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"

#include <zmq.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

inline const std::string relay_log = "corvane.websocket.TopicRelayFactory";

/// An XPUB socket on 127.0.0.1: a publisher that is told of each subscription, so a test can
/// wait until a subscriber is ready instead of guessing.
class Publisher {
public:
    Publisher() {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::xpub_verbose, 1);
        socket_.set(zmq::sockopt::rcvtimeo, 10000);
        socket_.bind("tcp://127.0.0.1:*");
        endpoint = socket_.get(zmq::sockopt::last_endpoint);
    }

    /// Waits (at most 10 s) until a subscriber subscribes to `topic`.
    void wait_subscription(const std::string& topic) {
        for (;;) {
            zmq::message_t m;
            ASSERT_TRUE(socket_.recv(m)) << "no subscription to '" << topic << "' arrived";
            if (m.to_string() == std::string(1, '\x01') + topic) return;
        }
    }

    void publish(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            socket_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }

    std::string endpoint;

private:
    zmq::context_t ctx_;
    zmq::socket_t socket_{ctx_, zmq::socket_type::xpub};
};

/// A connection object on an in-memory transport of the fixture's loop.
struct Client {
    std::shared_ptr<WebSocketRPCServerProtocol> conn;
    std::shared_ptr<FakeTransport> transport;

    std::vector<Value> messages() const {
        std::vector<Value> out;
        for (auto& f : transport->frames) out.push_back(detail::read_msgpack(f.payload));
        return out;
    }
    /// The "data" of every relay message received, in order.
    std::vector<std::string> data() const {
        std::vector<std::string> out;
        for (auto& m : messages()) out.push_back(m["args"]["data"].get<std::string>());
        return out;
    }
};

class RelayFixture : public ::testing::Test {
protected:
    RelayFixture() {
        relay->loop = &loop;
        relay->start_tasks();
    }

    Client client() {
        Client c{std::make_shared<WebSocketRPCServerProtocol>(), std::make_shared<FakeTransport>(loop)};
        c.conn->attach(c.transport);
        return c;
    }

    std::string key(const std::string& topic) const { return publisher.endpoint + "_" + topic; }

    /// Subscribes `c` and waits until the key's subscriber thread is connected and subscribed.
    std::size_t subscribe(const Client& c, const std::string& topic, const std::string& callback = "onTick") {
        auto n = relay->subscribe(publisher.endpoint, topic, c.conn, callback);
        publisher.wait_subscription(topic);
        return n;
    }

    /// Runs the loop until `done()`, for at most `seconds`.
    void run_until(const std::function<bool()>& done, double seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
    }
    void run_until_received(const Client& c, std::size_t count) {
        run_until([&] { return c.transport->frames.size() >= count; });
    }
    /// Waits until the relay's module logger has logged `text` at `level` `count` times.
    void wait_log(spdlog::level::level_enum level, const std::string& text, std::size_t count = 1) {
        run_until([&] { return occurrences(level, text) >= count; });
        ASSERT_EQ(occurrences(level, text), count) << text;
    }
    std::size_t occurrences(spdlog::level::level_enum level, const std::string& text) const {
        auto texts = capture.texts(relay_log, level);
        return std::count(texts.begin(), texts.end(), text);
    }

    LogCapture capture;
    Publisher publisher;
    boost::asio::io_context loop;
    std::shared_ptr<TopicRelayFactory> relay = std::make_shared<TopicRelayFactory>("ws://127.0.0.1:9000");
};

}  // namespace corvane::test
