#pragma once
// A protocol object on an in-memory transport and a loop run by the test thread: the whole
// RPC layer without sockets. Every message the object sends is decoded back into a Value.

#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/connection_state.hpp"
#include "websocket/intake.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>
#include <corvane/protocol.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

/// How long a test waits for something that should happen soon. Sanitizer builds run several
/// times slower, and the first error of a process resolves its traceback from debug data that
/// takes a second or more to read there, so they wait longer; a wait ends as soon as it is met.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double default_wait_seconds = 30;
#else
inline constexpr double default_wait_seconds = 5;
#endif

/// True for the failure a task ends with when it is cancelled (the only one onMessage lets out).
inline bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

class FakeTransport : public Transport {
public:
    explicit FakeTransport(boost::asio::io_context& ctx) : ctx_(ctx) {}

    struct Frame {
        std::string payload;
        bool binary;
    };

    void sendMessage(std::string payload, bool isBinary) override {
        // Sends happen on the loop thread only.
        EXPECT_TRUE(ctx_.get_executor().running_in_this_thread()) << "sendMessage called off the loop thread";
        if (!open) throw Disconnected("connection closed");
        if (fail_sends) throw std::runtime_error("send failed");
        Frame frame{std::move(payload), isBinary};
        if (holding_) {
            held_bytes_ += frame.payload.size();
            peak_queued_bytes = std::max(peak_queued_bytes, held_bytes_);
            held_.push_back(std::move(frame));
            return;
        }
        deliver(std::move(frame));
    }
    bool isOpen() const override { return open; }
    std::string peer() const override { return "tcp:127.0.0.1:50000"; }
    std::size_t queued_bytes() const override { return held_bytes_; }
    boost::asio::any_io_executor get_executor() const override { return ctx_.get_executor(); }

    /// The reader stops reading: sent messages stay queued (and count in `queued_bytes`).
    void hold() { holding_ = true; }
    /// The reader reads again: the queue is delivered in order and later sends go through.
    void release() {
        holding_ = false;
        held_bytes_ = 0;
        auto queued = std::move(held_);
        held_.clear();
        for (auto& f : queued) deliver(std::move(f));
    }

    std::vector<Frame> frames;
    /// When set, delivered frames go here instead of into `frames`.
    std::function<void(const Frame&)> on_frame;
    std::size_t delivered = 0;
    std::size_t peak_queued_bytes = 0;
    bool open = true;
    bool fail_sends = false;

private:
    void deliver(Frame frame) {
        ++delivered;
        if (on_frame) on_frame(frame);
        else frames.push_back(std::move(frame));
    }

    boost::asio::io_context& ctx_;
    bool holding_ = false;
    std::size_t held_bytes_ = 0;
    std::deque<Frame> held_;
};

/// Fails the test when a message's failure got out of its handling: every failure must become
/// an envelope, only a cancellation may end a message's task.
class EscapedFailureSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (msg.level >= spdlog::level::err && text.starts_with("onMessage failed"))
            ADD_FAILURE() << "a message's failure got out of its handling: " << text;
    }
    void flush_() override {}
};

/// A connection object of type `P` attached to a fake transport.
template <class P = WebSocketRPCServerProtocol>
class FakeConnection {
public:
    FakeConnection() : conn(std::make_shared<P>()), transport(std::make_shared<FakeTransport>(ctx)) {
        conn->attach(transport);
        log::add_sink(escaped_);
    }
    /// Attaches an object built elsewhere, such as by `make_connection<P>()`.
    explicit FakeConnection(std::shared_ptr<P> built) : conn(std::move(built)), transport(std::make_shared<FakeTransport>(ctx)) {
        conn->attach(transport);
        log::add_sink(escaped_);
    }
    ~FakeConnection() { log::remove_sink(escaped_); }
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    /// Handles one text frame (JSON) as the WebSocket layer would, without waiting for it.
    void send_text(const std::string& json) { start(Payload(json.begin(), json.end()), false); }
    /// Handles one binary frame.
    void send_binary(const std::string& bytes) { start(Payload(bytes.begin(), bytes.end()), true); }
    void send_value(const Value& v) { send_text(v.dump()); }

    /// Runs the loop until `count` messages have been sent or `seconds` have passed.
    std::vector<Value> wait_messages(std::size_t count, double seconds = default_wait_seconds) {
        run_until([&] { return transport->frames.size() >= count; }, seconds);
        return messages();
    }

    /// Runs the loop until `done()` or `seconds` have passed.
    void run_until(const std::function<bool()>& done, double seconds = default_wait_seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ctx.restart();
            ctx.run_for(std::chrono::milliseconds(5));
        }
    }

    /// Runs the loop for `seconds`.
    void run_for(double seconds) {
        run_until([] { return false; }, seconds);
    }

    std::vector<Value> messages() const {
        std::vector<Value> out;
        for (auto& f : transport->frames) out.push_back(detail::read_msgpack(f.payload));
        return out;
    }

    detail::ConnectionState& state() { return detail::state_of(*conn); }

    boost::asio::io_context ctx;
    std::shared_ptr<P> conn;
    std::shared_ptr<FakeTransport> transport;

private:
    std::shared_ptr<EscapedFailureSink> escaped_ = std::make_shared<EscapedFailureSink>();

    // As the WebSocket layer hands a message over: what must wait runs on the connection's
    // message runners, which closing the connection cancels.
    void start(Payload payload, bool binary) {
        boost::asio::dispatch(ctx, [conn = conn, payload = std::move(payload), binary]() mutable {
            detail::start_message(std::move(conn), std::move(payload), binary);
        });
    }
};

/// A call message as a browser would send it.
inline Value call(const std::string& name, Value args = Value::object(), Value call_id = 1) {
    Value m = Value::object();
    m["funcName"] = name;
    m["args"] = std::move(args);
    if (!call_id.is_null()) m["callId"] = std::move(call_id);
    return m;
}

}  // namespace corvane::test
