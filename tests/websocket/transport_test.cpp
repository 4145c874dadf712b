// The WebSocket layer over a loopback socket, with a Beast client on its own thread: messages
// reach the handler with their kind, sends come back in order, and the close reaches the
// handler once, after the connection reads as closed.
#include "websocket/transport/connection_config.hpp"

#include <corvane/errors.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <future>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace corvane {
namespace {

namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

struct Recorded {
    std::vector<std::pair<std::string, bool>> messages;
    std::vector<std::tuple<bool, int, std::string>> closes;
    bool open_at_close = true;
    bool send_after_close_threw = false;
    std::string peer;
};

// What a test runs on the loop as each message is served (the message's text given).
using OnMessage = std::function<void(const std::string&)>;

class RecordingHandler : public detail::MessageHandler {
public:
    RecordingHandler(Recorded& r, bool binary_now, OnMessage on_message)
        : r_(r), binary_now_(binary_now), on_message_(std::move(on_message)) {}
    void attach(std::shared_ptr<Transport> t) override { t_ = std::move(t); }
    // With `binary_now`, binary messages are answered at once, without a task.
    void start_message(const boost::asio::any_io_executor& loop, Payload payload, bool isBinary) override {
        if (!binary_now_ || !isBinary) return MessageHandler::start_message(loop, std::move(payload), isBinary);
        std::string text(payload.begin(), payload.end());
        r_.messages.emplace_back(text, isBinary);
        if (text == "throw") throw std::runtime_error("refused");
        t_->sendMessage("now:" + text, false);
    }
    Task<void> on_message(Payload payload, bool isBinary) override {
        std::string text(payload.begin(), payload.end());
        r_.messages.emplace_back(text, isBinary);
        r_.peer = t_->peer();
        if (on_message_) on_message_(text);
        if (text == "quiet") co_return;
        if (text == "empty") t_->sendMessage("", isBinary);
        else t_->sendMessage("echo:" + text, !isBinary);  // the other kind, to show kinds are kept
        co_return;
    }
    void on_close(bool wasClean, int code, const std::string& reason) override {
        r_.closes.emplace_back(wasClean, code, reason);
        r_.open_at_close = t_->isOpen();
        try {
            t_->sendMessage("late", true);
        } catch (const Disconnected&) {
            r_.send_after_close_threw = true;
        }
    }

private:
    Recorded& r_;
    bool binary_now_;
    OnMessage on_message_;
    std::shared_ptr<Transport> t_;
};

// One thread tells another that something has happened. A wait gives up after 10 s, so a
// side that never gets there fails the test instead of hanging it.
class Signal {
public:
    void set() { promise_.set_value(); }
    bool wait() const { return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// Connects `ws` to the server under test and completes its handshake.
void open_client(websocket::stream<tcp::socket>& ws, unsigned short port) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/");
}

// Serves one connection on a loopback port while `client` runs on another thread.
Recorded serve_one(const std::function<void(unsigned short port)>& client, bool binary_now = false,
                   OnMessage on_message = {}) {
    Recorded recorded;
    boost::asio::io_context loop;
    tcp::acceptor acceptor(loop, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto config = std::make_shared<detail::ConnectionConfig>();
    config->make_handler = [&] { return std::make_shared<RecordingHandler>(recorded, binary_now, on_message); };
    auto live = std::make_shared<detail::ConnectionSet>();
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        ASSERT_FALSE(ec);
        detail::start_plain_connection(std::move(socket), config, live);
    });
    std::thread t(client, acceptor.local_endpoint().port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);  // a loop kept busy
    while (recorded.closes.empty() && std::chrono::steady_clock::now() < deadline &&
           loop.run_one_for(std::chrono::seconds(5))) {}
    t.join();
    return recorded;
}

TEST(Transport, MessagesKeepTheirKindAndACleanCloseReachesTheHandlerOnce) {
    unsigned short client_port = 0;
    std::vector<std::pair<std::string, bool>> received;
    auto r = serve_one([&](unsigned short port) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        open_client(ws, port);
        client_port = ws.next_layer().local_endpoint().port();
        for (auto [text, binary] : {std::pair{"one", false}, std::pair{"two", true}}) {
            ws.binary(binary);
            ws.write(boost::asio::buffer(std::string(text)));
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            received.emplace_back(boost::beast::buffers_to_string(buffer.data()), ws.got_binary());
        }
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
    });
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{{"one", false}, {"two", true}}));
    EXPECT_EQ(received, (std::vector<std::pair<std::string, bool>>{{"echo:one", true}, {"echo:two", false}}));
    EXPECT_EQ(r.peer, "tcp:127.0.0.1:" + std::to_string(client_port));
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::make_tuple(true, 4001, std::string("bye")));
    EXPECT_FALSE(r.open_at_close);
    EXPECT_TRUE(r.send_after_close_threw);
}

TEST(Transport, ADroppedConnectionClosesUncleanWith1006) {
    auto r = serve_one([](unsigned short port) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        open_client(ws, port);
        ws.next_layer().close();
    });
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_FALSE(std::get<0>(r.closes[0]));
    EXPECT_EQ(std::get<1>(r.closes[0]), 1006);
    EXPECT_TRUE(r.send_after_close_threw);
}

// Replies around the frame header's length forms (7-bit, 16-bit, 64-bit) and the size from
// which a message is written from its own buffer reach a strict client whole and in order.
TEST(Transport, RepliesOfEveryHeaderLengthFormArriveWhole) {
    const std::vector<std::size_t> reply_sizes{125, 126, 127, 16 * 1024, 16 * 1024 + 1, 65535, 65536, 70000};
    std::vector<std::string> sent, received;
    auto r = serve_one([&](unsigned short port) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        open_client(ws, port);
        for (std::size_t size : reply_sizes) {
            std::string text(size - 5, static_cast<char>('a' + size % 26));  // the handler adds "echo:"
            ws.binary(true);
            ws.write(boost::asio::buffer(text));
            sent.push_back("echo:" + text);
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            received.push_back(boost::beast::buffers_to_string(buffer.data()));
        }
        // An empty reply goes out on its own, with nothing behind it to carry it along.
        ws.write(boost::asio::buffer(std::string("empty")));
        boost::beast::flat_buffer buffer;
        ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t n) {
            if (!ec) received.push_back(std::to_string(n) + " bytes");
        });
        io.run_for(std::chrono::seconds(5));
        sent.push_back("0 bytes");
        if (received.size() < sent.size()) return ws.next_layer().close();
        ws.close(websocket::close_code::normal);
    });
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(received[i] == sent[i]) << "reply " << i << ": " << received[i].size() << " bytes, not " << sent[i].size();
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::make_tuple(true, 1000, std::string()));
}

// A client frame, masked with a fixed key (payloads under 126 bytes).
std::string client_frame(unsigned char first, const std::string& payload) {
    const unsigned char key[4] = {0x0f, 0xf0, 0x55, 0xaa};
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

// Messages that arrive in one piece are served in order, a ping among them is answered, and
// invalid text still fails the connection with 1007.
TEST(Transport, FramesArrivingTogetherAreServedInOrderAndInvalidTextStillFailsTheConnection) {
    std::vector<std::string> replies;
    int pongs = 0;
    int close_code = 0;
    auto r = serve_one([&](unsigned short port) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        open_client(ws, port);
        ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        const std::string bytes = client_frame(0x82, "a") + client_frame(0x89, "") + client_frame(0x81, "b") +
                                  client_frame(0x01, "c") + client_frame(0x80, "d") + client_frame(0x82, "e");
        boost::asio::write(ws.next_layer(), boost::asio::buffer(bytes));
        for (int i = 0; i < 4; ++i) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            replies.push_back(boost::beast::buffers_to_string(buffer.data()));
        }
        // The connection is failed before the message behind the bad one is served.
        const std::string bad = client_frame(0x81, "\xff") + client_frame(0x82, "never");
        boost::asio::write(ws.next_layer(), boost::asio::buffer(bad));
        for (;;) {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) break;
            replies.push_back(boost::beast::buffers_to_string(buffer.data()));
        }
        close_code = ws.reason().code;
    });
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"cd", false},
                                                                     {"e", true}}));
    EXPECT_EQ(replies, (std::vector<std::string>{"echo:a", "echo:b", "echo:cd", "echo:e"}));
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ(close_code, 1007);
    EXPECT_EQ(r.closes.size(), 1u);
}

// A peer that closes its side right behind a message is noticed even when the message and the
// end of its stream wait in the socket together: the read that takes the message is short, and
// the end is only reported by the next one.
TEST(Transport, AnEndOfStreamRightBehindAMessageClosesTheConnection) {
    Signal holding, both_arrived;
    bool held = false;
    auto hold = [&](const std::string& text) {
        if (text != "hold") return;
        holding.set();
        held = both_arrived.wait();  // the loop is held meanwhile
    };
    auto r = serve_one(
        [&](unsigned short port) {
            boost::asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            open_client(ws, port);
            const int fd = ws.next_layer().native_handle();
            const timeval limit{5, 0};  // a server that never notices leaves this read stuck
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            boost::asio::write(ws.next_layer(), boost::asio::buffer(client_frame(0x81, "hold")));
            if (!holding.wait()) return;
            boost::asio::write(ws.next_layer(), boost::asio::buffer(client_frame(0x81, "b")));
            ws.next_layer().shutdown(tcp::socket::shutdown_send);
            // The server's side has acknowledged the end of the stream (ours waits in FIN_WAIT2)
            // once "b" and the end are both in its socket.
            for (int i = 0; i < 5000; ++i) {
                tcp_info info{};
                socklen_t size = sizeof info;
                if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_FIN_WAIT2) {
                    both_arrived.set();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            char bytes[256];  // the replies, then the end of the stream once the server closes
            while (recv(fd, bytes, sizeof bytes, 0) > 0) {}
        },
        false, hold);
    EXPECT_TRUE(held) << "the message behind the held one and the end of the stream did not both arrive";
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{{"hold", false}, {"b", false}}));
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(std::get<1>(r.closes[0]), 1006);
}

// The read after a message waits for the reply to go out; a message that gets no reply must
// not leave it waiting, nor the messages behind it unread.
TEST(Transport, AMessageLeftUnansweredDoesNotHoldUpTheNextOne) {
    std::string reply;
    Signal quiet_served;
    auto r = serve_one(
        [&](unsigned short port) {
            boost::asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            open_client(ws, port);
            const timeval limit{5, 0};  // a server that never reads on leaves this read stuck
            setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ws.write(boost::asio::buffer(std::string("quiet")));
            if (quiet_served.wait()) ws.write(boost::asio::buffer(std::string("b")));  // read on its own
            char frame[64];  // the reply's frame, read from the socket as it is: the limit above holds
            const ssize_t n = recv(ws.next_layer().native_handle(), frame, sizeof frame, 0);
            if (n < 2) return;
            reply.assign(frame + 2, static_cast<std::size_t>(n) - 2);
            ws.close(websocket::close_code::normal);
        },
        false, [&](const std::string& text) {
            if (text == "quiet") quiet_served.set();
        });
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{{"quiet", false}, {"b", false}}));
    EXPECT_EQ(reply, "echo:b");
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::make_tuple(true, 1000, std::string()));
}

// Messages answered at once and messages run as tasks keep their order, and an exception from
// the immediate path is logged without ending the connection.
TEST(Transport, MessagesAnsweredAtOnceAndAsTasksKeepTheirOrder) {
    std::vector<std::string> replies;
    auto r = serve_one(
        [&](unsigned short port) {
            boost::asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            open_client(ws, port);
            const std::string bytes = client_frame(0x82, "1") + client_frame(0x81, "2") + client_frame(0x82, "3") +
                                      client_frame(0x82, "throw") + client_frame(0x81, "4");
            boost::asio::write(ws.next_layer(), boost::asio::buffer(bytes));
            for (int i = 0; i < 4; ++i) {
                boost::beast::flat_buffer buffer;
                ws.read(buffer);
                replies.push_back(boost::beast::buffers_to_string(buffer.data()));
            }
            ws.close(websocket::close_code::normal);
        },
        true);
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{
                              {"1", true}, {"2", false}, {"3", true}, {"throw", true}, {"4", false}}));
    EXPECT_EQ(replies, (std::vector<std::string>{"now:1", "echo:2", "now:3", "echo:4"}));
    ASSERT_EQ(r.closes.size(), 1u);
    EXPECT_EQ(r.closes[0], std::make_tuple(true, 1000, std::string()));
}

}  // namespace
}  // namespace corvane
