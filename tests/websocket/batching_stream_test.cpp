// The batching layer under the WebSocket stream: batched bytes wait for the flush, every
// write keeps its place in the byte stream (and is copied when its caller reuses its buffer),
// a flush made at once leaves what the socket did not take for the next one, and through the
// whole WebSocket layer pipelined messages of every size come back intact and in order, the
// last one without waiting for more.
#include "websocket/transport/batching_stream.hpp"

#include "websocket/transport/connection_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using Layer = detail::BatchingStream<beast::tcp_stream>;

// A batching layer over one end of a loopback connection; `peer` is the other end.
struct LoopbackPair {
    boost::asio::io_context io;
    tcp::socket peer{io};
    std::unique_ptr<Layer> layer;

    LoopbackPair() {
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        layer = std::make_unique<Layer>(acceptor.accept());
    }
    std::string read_peer(std::size_t n) {
        std::string out(n, '\0');
        boost::asio::read(peer, boost::asio::buffer(out));
        return out;
    }
};

auto record(std::vector<std::string>& done, std::string name) {
    return [&done, name](boost::system::error_code ec, std::size_t) { done.push_back(ec ? name + ":" + ec.message() : name); };
}

TEST(BatchingStream, BatchedBytesWaitForTheFlushAndAWriteGoesAfterThem) {
    LoopbackPair p;
    std::vector<std::string> done;
    p.layer->write_some(boost::asio::buffer(std::string("ab")));
    p.layer->write_some(boost::asio::buffer(std::string("c")));
    EXPECT_EQ(p.layer->batched_bytes(), 3u);
    p.io.poll();
    EXPECT_EQ(p.peer.available(), 0u);  // nothing reaches the socket before a flush or a write
    p.io.restart();

    const std::string d = "D";
    p.layer->async_write_some(boost::asio::buffer(d), record(done, "D"));
    p.layer->write_some(boost::asio::buffer(std::string("e")));
    p.layer->async_flush(record(done, "flush"));
    p.layer->async_flush(record(done, "second flush"));
    p.io.run();
    EXPECT_EQ(p.read_peer(5), "abcDe");
    EXPECT_EQ(done, (std::vector<std::string>{"D", "flush", "second flush"}));
    EXPECT_TRUE(p.layer->idle());

    // A flush behind a batch being written, with nothing appended since, waits for that batch.
    p.io.restart();
    p.layer->write_some(boost::asio::buffer(std::string("f")));
    p.layer->async_flush(record(done, "batch flush"));
    p.layer->async_flush(record(done, "flush behind it"));
    EXPECT_EQ(done.size(), 3u);
    p.io.run();
    EXPECT_EQ(p.read_peer(1), "f");
    EXPECT_EQ(done, (std::vector<std::string>{"D", "flush", "second flush", "batch flush", "flush behind it"}));

    p.io.restart();
    p.layer->async_flush(record(done, "idle flush"));  // nothing batched: completes at once
    p.io.run();
    EXPECT_EQ(done.back(), "idle flush");
}

TEST(BatchingStream, BytesAddedWhileALargeWriteIsUnderWayGoAfterIt) {
    LoopbackPair p;
    std::vector<std::string> done;
    const std::string large(8 << 20, 'L');  // more than the socket buffers take at once
    p.layer->async_write_some(boost::asio::buffer(large), record(done, "large"));
    p.io.poll();
    p.io.restart();
    p.layer->write_some(boost::asio::buffer(std::string("x")));
    p.layer->async_flush(record(done, "flush"));
    const std::string y = "y";
    p.layer->async_write_some(boost::asio::buffer(y), record(done, "y"));
    p.io.poll();
    p.io.restart();
    EXPECT_TRUE(done.empty());

    std::string received;
    std::thread reader([&] { received = p.read_peer(large.size() + 2); });
    p.io.run();
    reader.join();
    EXPECT_TRUE(received.compare(0, large.size(), large) == 0);
    EXPECT_EQ(received.substr(large.size()), "xy");
    EXPECT_EQ(done, (std::vector<std::string>{"large", "flush", "y"}));
}

TEST(BatchingStream, AFlushNowLeavesWhatTheSocketDidNotTakeForTheNextFlush) {
    LoopbackPair p;
    p.layer->use_socket();
    p.layer->allow_flush_now();
    p.layer->write_some(boost::asio::buffer(std::string("small")));
    EXPECT_TRUE(p.layer->flush_now());
    EXPECT_EQ(p.read_peer(5), "small");

    std::string large(8 << 20, '\0');  // more than the socket buffers take at once
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    p.layer->write_some(boost::asio::buffer(large));
    EXPECT_FALSE(p.layer->flush_now());
    EXPECT_GT(p.layer->batched_bytes(), 0u);
    EXPECT_LT(p.layer->batched_bytes(), large.size());
    std::vector<std::string> done;
    p.layer->async_flush(record(done, "flush"));
    std::string received;
    std::thread reader([&] { received = p.read_peer(large.size()); });
    p.io.run();
    reader.join();
    EXPECT_TRUE(received == large);
    EXPECT_EQ(done, (std::vector<std::string>{"flush"}));
}

TEST(BatchingStream, ACopiedWriteIsNotChangedByTheCallerReusingItsBuffer) {
    LoopbackPair p;
    p.layer->use_socket();
    p.layer->copy_writes();
    std::string buffer(8 << 20, 'A');  // more than the socket takes at once: most is written later
    std::vector<std::string> done;
    p.layer->async_write_some(boost::asio::buffer(buffer), record(done, "write"));
    std::fill(buffer.begin(), buffer.end(), 'B');
    std::string received;
    std::thread reader([&] { received = p.read_peer(buffer.size()); });
    p.io.run();
    reader.join();
    EXPECT_EQ(received.find('B'), std::string::npos);
    EXPECT_EQ(done, (std::vector<std::string>{"write"}));
}

// Echoes every message with its kind.
class EchoHandler : public detail::MessageHandler {
public:
    void attach(std::shared_ptr<Transport> t) override { t_ = std::move(t); }
    Task<void> on_message(Payload payload, bool isBinary) override {
        t_->sendMessage(std::string(payload.begin(), payload.end()), isBinary);
        co_return;
    }
    void on_close(bool, int, const std::string&) override { closed_ = true; }
    bool closed_ = false;

private:
    std::shared_ptr<Transport> t_;
};

struct Sent {
    std::string text;
    bool binary;
    bool operator==(const Sent&) const = default;
};

// Many small messages with larger ones among them: one above the batch copy limit and one
// far larger, all written before any answer is read.
std::vector<Sent> mixed_messages() {
    std::vector<Sent> out;
    for (int i = 0; i < 400; ++i) {
        std::size_t size = 10 + static_cast<std::size_t>(i % 90);
        if (i == 150) size = detail::batch_copy_limit + 1;
        if (i == 300) size = 1 << 20;
        std::string text = "m" + std::to_string(i) + ":";
        text.resize(size, static_cast<char>('a' + i % 26));
        out.push_back({std::move(text), i % 3 != 0});
    }
    return out;
}

boost::asio::awaitable<void> pipelined_client(unsigned short port, const std::vector<Sent>& sent,
                                              std::vector<Sent>& received, bool& last_answered) {
    auto ex = co_await boost::asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    co_await ws.next_layer().async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                           boost::asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", boost::asio::use_awaitable);
    ws.read_message_max(0);
    auto reader = [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, boost::asio::use_awaitable);
            received.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary()});
        }
    };
    std::exception_ptr read_failure;
    bool read_done = false;
    boost::asio::co_spawn(ex, reader(), [&](std::exception_ptr e) {
        read_failure = e;
        read_done = true;
    });
    for (const auto& m : sent) {
        ws.binary(m.binary);
        co_await ws.async_write(boost::asio::buffer(m.text), boost::asio::use_awaitable);
    }
    boost::asio::steady_timer wait(ex);
    while (!read_done) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(boost::asio::use_awaitable);
    }
    if (read_failure) std::rethrow_exception(read_failure);
    // A lone message afterwards is answered without anything behind it to fill a batch.
    ws.binary(false);
    co_await ws.async_write(boost::asio::buffer(std::string("last")), boost::asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, boost::asio::use_awaitable);
    last_answered = beast::buffers_to_string(buffer.data()) == "last";
    co_await ws.async_close(websocket::close_code::normal, boost::asio::use_awaitable);
}

TEST(BatchingStream, PipelinedMessagesOfEverySizeComeBackInOrderThroughTheWebSocketLayer) {
    boost::asio::io_context loop;
    tcp::acceptor acceptor(loop, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto handler = std::make_shared<EchoHandler>();
    auto config = std::make_shared<detail::ConnectionConfig>();
    config->make_handler = [handler] { return handler; };
    auto live = std::make_shared<detail::ConnectionSet>();
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        ASSERT_FALSE(ec);
        detail::start_plain_connection(std::move(socket), config, live);
    });
    const auto sent = mixed_messages();
    std::vector<Sent> received;
    bool last_answered = false;
    std::exception_ptr client_failure;
    bool client_done = false;
    std::thread client([&, port = acceptor.local_endpoint().port()] {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, pipelined_client(port, sent, received, last_answered), [&](std::exception_ptr e) {
            client_failure = e;
        });
        io.run_for(std::chrono::seconds(30));  // a generous bound: a lost reply fails, never hangs
        client_done = true;
    });
    while (!handler->closed_ && loop.run_one_for(std::chrono::seconds(30))) {}
    client.join();
    ASSERT_TRUE(client_done);
    if (client_failure) std::rethrow_exception(client_failure);
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "message " << i;
    EXPECT_TRUE(last_answered);
    EXPECT_TRUE(handler->closed_);
}

}  // namespace
}  // namespace corvane
