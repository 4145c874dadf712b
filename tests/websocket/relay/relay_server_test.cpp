// The relay in a real server: a browser subscribes through one of the application's calls,
// receives what a real publisher sends, and leaves the relay when it closes.
#include <corvane/relay/topic_relay_factory.hpp>

#include "relay_fixture.hpp"

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

namespace corvane::test {

// Runs a complete server on its own thread and drives it from the test thread through a blocking
// WebSocket client. The browser's JSON call reaches watch, which subscribes the calling connection
// to the relay; publications then come back to the browser as MessagePack. Closing the browser
// must empty the key and tear it down. The watch call also records the relay, which is how the
// test later reaches the server's loop to stop it.
class Ticker : public WebSocketRPCServerProtocol {
public:
    std::int64_t watch(std::string endpoint, std::string topic) {
        auto relay = TopicRelayFactory::of(*this);
        // Kept as a weak pointer, so the static does not hold the relay alive after the server has
        // ended.
        serving = relay;
        return static_cast<std::int64_t>(relay->subscribe(endpoint, topic, shared_from_this(), "onTick"));
    }
    /// The relay of the running server, for the test to stop it.
    static inline std::weak_ptr<TopicRelayFactory> serving;
};
CORVANE_CLASS(Ticker);
CORVANE_METHOD(Ticker, watch, "endpoint", "topic");

namespace {

namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

unsigned short free_port() {
    boost::asio::io_context io;
    // Port 0 lets the system pick an unused port. The acceptor closes on return, which leaves the
    // port for the server to bind.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A browser stand-in: connects (retrying while the server starts), sends JSON calls, reads
// MessagePack messages.
class Browser {
public:
    explicit Browser(unsigned short port) {
        const tcp::endpoint server{boost::asio::ip::make_address("127.0.0.1"), port};
        for (int attempt = 0;; ++attempt) {
            boost::system::error_code ec;
            ws_.next_layer().connect(server, ec);
            if (!ec) break;
            // A failed connect leaves the socket open; closing it lets the next connect start with
            // a fresh one.
            ws_.next_layer().close();
            // 500 pauses of 20 ms give the server about 10 s to start listening.
            if (attempt == 500) throw std::runtime_error("the server never listened");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ws_.handshake("127.0.0.1", "/");
    }
    void call(const Value& message) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(message.dump()));
    }
    Value read() {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        return detail::read_msgpack(boost::beast::buffers_to_string(buffer.data()));
    }
    void close() { ws_.close(websocket::close_code::normal); }

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
};

TEST(RelayServer, ABrowserSubscribedByACallReceivesPublicationsAndLeavesTheRelayWhenItCloses) {
    LogCapture capture;
    Publisher publisher;
    const unsigned short port = free_port();
    std::thread server([port] {
        Ticker().run("127.0.0.1", port, RunOptions{.ServerFactory = factory_class<TopicRelayFactory>()});
    });

    Browser browser(port);
    browser.call(call("Ticker.watch", {{"endpoint", publisher.endpoint}, {"topic", "t"}}));
    Value reply = browser.read();
    EXPECT_EQ(reply["callId"], 1);
    EXPECT_EQ(reply["return"], 1);
    // The reply can arrive before the subscriber thread has subscribed, and a publication sent
    // before that would be lost.
    publisher.wait_subscription("t");
    publisher.publish({"t", "hello"});
    // The topic frame is relayed first, so its data equals the topic.
    EXPECT_EQ(browser.read().dump(), R"({"funcName":"onTick","args":{"data":"t","topic":"t","tick":1}})");
    EXPECT_EQ(browser.read()["args"]["data"], "hello");

    browser.close();
    const std::string teardown = "unregistering from poller service-key:" + publisher.endpoint + "_t";
    auto torn_down = [&] {
        auto lines = capture.texts(relay_log, spdlog::level::info);
        return std::find(lines.begin(), lines.end(), teardown) != lines.end();
    };
    // The teardown runs on the server's thread some time after close returns, so it is polled for,
    // up to about 10 s.
    for (int i = 0; i < 500 && !torn_down(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(torn_down());

    // The stop is posted to run on the loop itself. The handler captures only the loop pointer, so
    // it does not prolong the relay's life.
    if (auto relay = Ticker::serving.lock()) boost::asio::post(*relay->loop, [loop = relay->loop] { loop->stop(); });
    server.join();
}

}  // namespace
}  // namespace corvane::test
