// The relay example's publisher: a ZeroMQ PUB socket that publishes a made-up price on the
// topic "ticks" at a steady pace, one frame per tick:
//
//     ticks {"seq":1,"price":100.25}
//
//     ticker [--bind tcp://127.0.0.1:5556] [--interval-ms 500] [--topic ticks]
//
// Subscribers match frames by their leading bytes, so the topic leads the frame. Ctrl-C
// (SIGINT) or SIGTERM stops it.

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

extern "C" void stop(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint = "tcp://127.0.0.1:5556", topic = "ticks";
    int interval_ms = 500;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        const bool valued = i + 1 < argc;
        if (valued && name == "--bind") endpoint = argv[i + 1];
        else if (valued && name == "--interval-ms") interval_ms = std::stoi(argv[i + 1]);
        else if (valued && name == "--topic") topic = argv[i + 1];
        else {
            std::cerr << "usage: ticker [--bind ENDPOINT] [--interval-ms MS] [--topic TOPIC]\n";
            return 2;
        }
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    try {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::pub);
        socket.set(zmq::sockopt::linger, 0);
        socket.bind(endpoint);
        std::cout << "ticker: publishing \"" << topic << "\" on " << endpoint << std::endl;
        double price = 100;
        for (long seq = 1; !stopping; ++seq) {
            // A small walk up and down, so the page has something to show.
            price += (seq % 7 < 4 ? 0.25 : -0.25);
            char body[64];
            std::snprintf(body, sizeof body, "{\"seq\":%ld,\"price\":%.2f}", seq, price);
            socket.send(zmq::buffer(topic + " " + body), zmq::send_flags::none);
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        }
    } catch (const zmq::error_t& e) {
        if (!stopping) {
            std::cerr << "ticker: " << e.what() << '\n';
            return 1;
        }
    }
}
