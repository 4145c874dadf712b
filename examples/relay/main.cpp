// The relay example's server: browsers subscribe to a ZeroMQ publisher's topic and receive
// every frame it publishes, live.
//
//     relay [--host 127.0.0.1] [--port 8767] [--publisher tcp://127.0.0.1:5556]
//
// Start the publisher (ticker) too, then open examples/relay/page/index.html in a browser: its
// call "Ticker.watch" subscribes the connection, and each published frame reaches the
// page's function "onTick" as {"data": FRAME, "topic": TOPIC, "tick": N}.

#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/topic_relay.hpp>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

class Ticker : public corvane::WebSocketRPCServerProtocol {
public:
    /// The publisher every connection subscribes to (`--publisher`).
    static inline std::string publisher = "tcp://127.0.0.1:5556";

    /// Subscribes this connection to `topic`; answers how many topics the relay serves. The
    /// relay unsubscribes the connection when it closes.
    std::int64_t watch(std::string topic) {
        auto relay = corvane::TopicRelayFactory::of(*this);
        return static_cast<std::int64_t>(relay->subscribe(publisher, topic, shared_from_this(), "onTick"));
    }
};
CORVANE_CLASS(Ticker);
CORVANE_METHOD(Ticker, watch, "topic");

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8767;
    try {
        for (int i = 1; i < argc; i += 2) {
            const std::string_view name = argv[i];
            const bool valued = i + 1 < argc;
            if (valued && name == "--host") host = argv[i + 1];
            else if (valued && name == "--port") port = std::stoi(argv[i + 1]);
            else if (valued && name == "--publisher") Ticker::publisher = argv[i + 1];
            else {
                std::cerr << "usage: relay [--host H] [--port P] [--publisher ENDPOINT]\n";
                return 2;
            }
        }
        // The relay factory builds each connection's Ticker and delivers the publications.
        Ticker().run(host, port, corvane::RunOptions{.ServerFactory = corvane::factory_class<corvane::TopicRelayFactory>()});
    } catch (const std::exception& e) {
        std::cerr << "relay: " << e.what() << '\n';
        return 1;
    }
}
