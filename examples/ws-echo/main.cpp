// ws-echo: sends every WebSocket message back unchanged (text as text, binary as binary),
// over corvane's WebSocket layer with the compression policy of `run`. The benchmarks measure
// the layer's own ceiling with it, and WebSocket conformance suites run against it.
//
//   ws-echo [--host 127.0.0.1] [--port 9001]
#include "websocket/server/serve.hpp"

#include <corvane/compression.hpp>
#include <corvane/errors.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr std::size_t max_message_size = 16 * 1024 * 1024;

class EchoHandler : public corvane::detail::MessageHandler {
public:
    void attach(std::shared_ptr<corvane::Transport> transport) override { transport_ = std::move(transport); }

    // Echoing needs no task: every message is answered as it is read. (Messages only arrive
    // while the connection is open; once it is closing, a send is dropped.)
    void start_message(const boost::asio::any_io_executor&, corvane::Payload payload, bool isBinary) override {
        transport_->sendMessage(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), isBinary);
    }
    corvane::Task<void> on_message(corvane::Payload payload, bool isBinary) override {
        start_message({}, std::move(payload), isBinary);
        co_return;
    }

    void on_close(bool, int, const std::string&) override {}

private:
    std::shared_ptr<corvane::Transport> transport_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 9001;
    constexpr const char* usage = "usage: ws-echo [--host HOST] [--port PORT]\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 < argc && name == "--host") host = argv[i + 1];
        else if (i + 1 < argc && name == "--port") port = std::stoi(argv[i + 1]);
        else {
            std::cerr << usage;
            return 2;
        }
    }
    try {
        namespace detail = corvane::detail;
        auto loop = std::make_unique<boost::asio::io_context>(1);  // one thread runs it, as in corvane::run
        const std::string url = detail::server_url("ws", host, port);
        corvane::WebSocketServerFactory factory(url);
        factory.loop = loop.get();
        factory.setProtocolOptions({.allowNullOrigin = true});
        factory.setProtocolOptions({.maxMessagePayloadSize = max_message_size, .maxFramePayloadSize = max_message_size});
        factory.setProtocolOptions({.perMessageCompressionAccept = corvane::CompressionAcceptor(&corvane::accept)});
        detail::serve(std::move(loop), {host, port, url, nullptr}, factory,
                      [] { return std::make_shared<EchoHandler>(); });
    } catch (const std::exception& e) {
        std::cerr << "ws-echo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
