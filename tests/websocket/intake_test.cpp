/*
 * Feeds text and binary frames into a fake connection and checks how each is sorted into a call,
 * an upload that waits for its blob, a stream cancel, or something to drop. Outcomes are read from
 * two sides: the replies the transport collected, and the connection's inner state (cancelled
 * streams, pending uploads, active tasks). The test drives the loop itself, so it sends first and
 * then waits for a reply count or a condition. The later tests turn to lifetime: calls that share
 * runners, cancellation, closing, and a connection that outlives its loop.
 */
#include "websocket/intake.hpp"

#include "websocket/codec/msgpack_writer.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

// `U.up` answers with the blob it got (and whether "isBinary" reached it); `P.f` with its args.
void register_echo(WebSocketRPCServerProtocol& conn) {
    // The caller never sends "blob": at() throws unless the intake has put the binary frame's
    // bytes there.
    auto up = RpcFunction::plain({"self", "blob"}, [](const Value&, const Value& args) {
        return CallResult(Value{{"blob", args.at("blob")}, {"isBinary", args.contains("isBinary")}});
    });
    up->is_bound_method = true;
    conn.registerPythonFunctionForRPC("U.up", up);
    auto f = RpcFunction::plain({"self"}, [](const Value&, const Value& args) { return CallResult(args); });
    f->is_bound_method = true;
    conn.registerPythonFunctionForRPC("P.f", f);
}

std::string bytes_of(const Value& blob) {
    const auto& b = blob.get_binary();
    return std::string(b.begin(), b.end());
}

TEST(Intake, SortsMessagesByTheirKeys) {
    enum Outcome { cancel, call_runs, upload_waits, ignored };
    struct Case {
        const char* json;
        Outcome outcome;
    };
    // isBinary false, 0 and 0.0 count as no upload and the call runs; null, the text "false", 1
    // and true make it wait for a blob. A stream_cancel wins over a complete call in the same
    // message, a stray return does not stop a call, and a message without args is passed over.
    const Case cases[] = {
        {R"({"stream_cancel":1,"callId":"k","funcName":"P.f","args":{}})", cancel},
        {R"({"funcName":"P.f","args":{"isBinary":false},"callId":1})", call_runs},
        {R"({"funcName":"P.f","args":{"isBinary":0},"callId":1})", call_runs},
        {R"({"funcName":"P.f","args":{"isBinary":0.0},"callId":1})", call_runs},
        {R"({"funcName":"P.f","args":{},"return":5,"callId":1})", call_runs},
        {R"({"funcName":"U.up","args":{"isBinary":true},"callId":1})", upload_waits},
        {R"({"funcName":"U.up","args":{"isBinary":null},"callId":1})", upload_waits},
        {R"({"funcName":"U.up","args":{"isBinary":"false"},"callId":1})", upload_waits},
        {R"({"funcName":"U.up","args":{"isBinary":1},"callId":1})", upload_waits},
        {R"({"funcName":"P.f","callId":1})", ignored},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.json);
        FakeConnection<> c;
        register_echo(*c.conn);
        c.send_text(k.json);
        // A later call's reply shows the case's message has been handled.
        c.send_text(R"({"funcName":"P.f","args":{},"callId":"later"})");
        // The later call gets its reply in every case, and a case that runs adds its own: 2
        // messages for call_runs, 1 otherwise. The short extra run after the wait gives an
        // unexpected reply time to show up.
        const std::size_t expected = k.outcome == call_runs ? 2 : 1;
        auto m = c.wait_messages(expected);
        c.run_for(0.01);
        EXPECT_EQ(c.state()._cancelled_streams.size(), k.outcome == cancel ? 1u : 0u);
        EXPECT_EQ(c.state()._pending_binary.size(), k.outcome == upload_waits ? 1u : 0u);
        EXPECT_EQ(c.messages().size(), expected);
    }
}

TEST(Intake, BlobsGoToWaitingUploadsInOrderThenFramesAreMessages) {
    FakeConnection<> c;
    register_echo(*c.conn);
    c.send_value(call("U.up", {{"isBinary", true}}, "A"));
    c.send_value(call("U.up", {{"isBinary", true}}, "B"));
    // The first blob is itself a valid MessagePack map: still a blob.
    const std::string map_bytes = detail::pack_msgpack(call("P.f", Value::object(), "X"));
    c.send_binary(map_bytes);
    c.send_binary("second");
    // Both uploads have their blobs by now, so this frame is decoded as a call instead.
    c.send_binary(detail::pack_msgpack(call("P.f", {{"n", 1}}, "C")));
    auto m = c.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["funcName"], "U.up");
    EXPECT_EQ(m[0]["callId"], "A");
    EXPECT_EQ(bytes_of(m[0]["return"]["blob"]), map_bytes);
    EXPECT_EQ(m[0]["return"]["isBinary"], false);
    EXPECT_EQ(m[1]["callId"], "B");
    EXPECT_EQ(bytes_of(m[1]["return"]["blob"]), "second");
    EXPECT_EQ(m[2].dump(), R"({"funcName":"P.f","callId":"C","return":{"n":1}})");
}

TEST(Intake, The65thWaitingUploadIsRefusedAndItsBlobDropped) {
    FakeConnection<> c;
    register_echo(*c.conn);
    // Ids 0 to 63 fill the queue, and id 64 is refused at once while the others still wait.
    for (int i = 0; i < 65; ++i) c.send_value(call("U.up", {{"isBinary", true}}, i));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"U.up","callId":64,"error":"Too many binary uploads awaiting their blob."})");
    for (int i = 0; i < 65; ++i) c.send_binary("blob" + std::to_string(i));
    c.wait_messages(65, 30);
    c.run_for(0.05);  // a reply for the 65th blob would come in this time
    m = c.messages();
    ASSERT_EQ(m.size(), 65u);  // the refusal and 64 replies; the 65th blob went nowhere
    // Index 0 holds the refusal, so upload i is answered at index i + 1 and id 63 comes last.
    EXPECT_EQ(m[64]["callId"], 63);
    EXPECT_EQ(bytes_of(m[64]["return"]["blob"]), "blob63");
    EXPECT_TRUE(c.state()._pending_binary.empty());
}

TEST(Intake, UndecodableFramesAreAnsweredOrDropped) {
    test::LogCapture logs;
    FakeConnection<> c;
    c.send_text("{not json");
    c.send_binary("\x93\x01");  // an array cut short
    c.send_binary(detail::pack_msgpack(Value::array({1, 2})));
    // Sent last, this leaves a visible trace in the state to wait for, since the binary frames are
    // dropped without a reply.
    c.send_text(R"({"stream_cancel":true,"callId":"last"})");
    c.run_until([&] {
        return !c.state()._cancelled_streams.empty() &&
               !logs.texts("corvane.websocket.rpc", spdlog::level::warn).empty();
    });
    auto m = c.messages();
    ASSERT_EQ(m.size(), 1u);
    // Text that does not parse yields no name or id to echo, so the envelope carries null for
    // both.
    EXPECT_TRUE(m[0]["funcName"].is_null());
    EXPECT_TRUE(m[0]["callId"].is_null());
    EXPECT_EQ(m[0]["error"].get<std::string>().rfind("JSONDecodeError: ", 0), 0u) << m[0]["error"];
    auto errors = logs.texts("corvane.websocket.rpc", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error processing message: JSONDecodeError: ", 0), 0u);
    // Two binary frames are dropped but one warning is expected: [1,2] packs to valid MessagePack,
    // so the "not msgpack" text does not fit it.
    EXPECT_EQ(logs.texts("corvane.websocket.rpc", spdlog::level::warn),
              std::vector<std::string>{"Unexpected binary frame (no pending upload, not msgpack); dropping"});
}

TEST(Intake, StreamCancelRemembersEachTrueIdentifier) {
    test::LogCapture logs;
    FakeConnection<> c;
    c.send_text(R"({"stream_cancel":true,"callId":7,"stream_id":"abc"})");
    c.send_text(R"({"stream_cancel":true,"callId":0,"stream_id":""})");
    c.run_for(0.02);
    // Ids are kept as their JSON text: the number 7 is stored as 7 and the text abc with its
    // quotes, which keeps 7 and "7" apart, while the log shows the bare text. In the second
    // message, 0 and the empty text count as no identifier.
    EXPECT_EQ(c.state()._cancelled_streams, (std::set<std::string>{"7", "\"abc\""}));
    EXPECT_EQ(logs.texts("corvane.websocket.rpc", spdlog::level::info),
              (std::vector<std::string>{"Stream cancel requested: 7", "Stream cancel requested: abc"}));
    EXPECT_TRUE(c.messages().empty());
}

// Calls that wait and calls that finish at once share the connection's message runners; a
// runner parked between messages is no active task and keeps nothing alive, whether the
// connection closes or its last holder lets go.
TEST(Intake, RunnersServeCallsThatWaitOrNotAndParkedOnesHoldNothing) {
    for (const bool close_first : {true, false}) {
        SCOPED_TRACE(close_first);
        FakeConnection<> c;
        // The lambda captures nothing and takes its arguments by value: a coroutine frame copies
        // parameters, whereas captures stay in the lambda object, which may be gone on resume.
        auto wait = RpcFunction::coroutine({"self", "ms"}, [](Value, Value args) -> Task<CallResult> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(args.at("ms").get<int>()));
            co_await t.async_wait(boost::asio::use_awaitable);
            co_return Value(args.at("ms"));
        });
        c.conn->registerPythonFunctionForRPC("C.wait", wait);
        auto now = RpcFunction::coroutine({"self", "n"}, [](Value, Value args) -> Task<CallResult> {
            co_return Value(args.at("n"));
        });
        c.conn->registerPythonFunctionForRPC("C.now", now);
        // The second round sends the same calls once the first round's runners are parked, so
        // reuse is covered too. Clearing the frames lets the wait count this round's 8 replies
        // alone.
        for (int round = 0; round < 2; ++round) {
            c.transport->frames.clear();
            c.send_value(call("C.wait", {{"ms", 40}}, "w40"));
            c.send_value(call("C.now", {{"n", 1}}, "n1"));
            c.send_value(call("C.wait", {{"ms", 20}}, "w20"));
            for (int n = 2; n <= 6; ++n) c.send_value(call("C.now", {{"n", n}}, "n" + std::to_string(n)));
            auto m = c.wait_messages(8);
            ASSERT_EQ(m.size(), 8u);
            std::vector<std::string> order;
            for (auto& reply : m) order.push_back(reply.at("callId").get<std::string>());
            // The waits do not hold up the calls sent after them: the six immediate ones answer in
            // sending order, then the 20 ms wait, then the 40 ms one, though it was sent first.
            EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6", "w20", "w40"}));
            c.run_for(0.01);
            EXPECT_EQ(c.state()._active_tasks.size(), 0u);
        }
        // Only a weak reference remains after the reset, so it expires once no runner or task
        // holds the connection.
        std::weak_ptr<WebSocketRPCServerProtocol> weak = c.conn;
        if (close_first) c.conn->onClose(true, 1000, "");
        c.conn.reset();
        c.run_for(0.02);
        EXPECT_TRUE(weak.expired());
    }
}

// The coroutine a transport of its own may await per message: a failure becomes an envelope;
// cancelled, it ends without one, and nothing but a cancellation gets out of it.
TEST(Intake, OnMessageAnswersFailuresAndEndsQuietlyWhenCancelled) {
    FakeConnection<> c;
    c.conn->registerPythonFunctionForRPC("C.fail", RpcFunction::coroutine({"self"}, [](Value, Value) -> Task<CallResult> {
        throw ValueError("no good");
        // Never reached, but a co_return makes the lambda a coroutine, so the throw happens when
        // it is awaited and not when it is called.
        co_return Value();
    }));
    c.conn->registerPythonFunctionForRPC("C.wait", RpcFunction::coroutine({"self"}, [](Value, Value) -> Task<CallResult> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return Value(1);
    }));
    auto payload = [](const Value& message) {
        const std::string text = message.dump();
        return Payload(text.begin(), text.end());
    };
    std::vector<std::exception_ptr> outcomes;
    detail::TaskSet tasks;
    // The callback gets the exception that ended the coroutine, or null after a normal end;
    // outcomes therefore shows what got out of onMessage, in order of ending.
    auto failing = detail::spawn_tracked(c.ctx.get_executor(), tasks, c.conn->onMessage(payload(call("C.fail")), false),
                                         [&](std::exception_ptr e) { outcomes.push_back(e); });
    auto waiting = detail::spawn_tracked(c.ctx.get_executor(), tasks, c.conn->onMessage(payload(call("C.wait")), false),
                                         [&](std::exception_ptr e) { outcomes.push_back(e); });
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["error"], "no good");
    c.run_until([&] { return outcomes.size() == 1; });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0]);
    waiting->cancel();
    c.run_until([&] { return outcomes.size() == 2; });
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(!outcomes[1] || test::is_cancellation(outcomes[1]));
    EXPECT_EQ(c.messages().size(), 1u);
}

// A connection held past its loop (by a pool thread, say) must not hand its parked runners to
// the loop when it finally goes: the loop's shutdown dropped them already.
TEST(Intake, ParkedRunnersGoWithTheLoopWhenTheConnectionOutlivesIt) {
    std::shared_ptr<WebSocketRPCServerProtocol> kept;
    {
        FakeConnection<> c;
        c.conn->registerPythonFunctionForRPC("C.now", RpcFunction::coroutine({"self"}, [](Value, Value) -> Task<CallResult> {
            co_return Value(1);
        }));
        c.send_value(call("C.now"));
        ASSERT_EQ(c.wait_messages(1).size(), 1u);
        // The answered call has left a parked runner behind, and this copy makes the connection
        // outlive both the loop and c.
        kept = c.conn;
    }
    kept.reset();
}

// stopped is set before the throw, so the test can see that stop() was reached although it failed.
class FailingSession : public SessionServices {
public:
    bool isLoggedIn() override { return false; }
    bool isPermittedToPerform(const std::string&) override { return false; }
    void stop() override {
        stopped = true;
        throw RuntimeError("storage down");
    }
    std::atomic<bool> stopped{false};
};

class ClosingProtocol : public WebSocketRPCServerProtocol {
public:
    bool fail_close = false;
    std::vector<std::string> steps;

protected:
    void on_websocket_close(bool, int code, const std::string& reason) override {
        steps.push_back(std::to_string(code) + " " + reason);
        if (fail_close) throw RuntimeError("close failed");
    }
};

TEST(Intake, CloseRunsTheWebSocketCloseThenCancelsAndStopsEvenWhenItFails) {
    for (const bool fail_close : {false, true}) {
        SCOPED_TRACE(fail_close);
        test::LogCapture logs;
        FakeConnection<ClosingProtocol> c;
        c.conn->fail_close = fail_close;
        auto session = std::make_shared<FailingSession>();
        c.conn->set_session_context(session);
        auto f = RpcFunction::coroutine({"self"}, [](Value, Value) -> Task<CallResult> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(boost::asio::use_awaitable);
            co_return Value(1);
        });
        c.conn->registerPythonFunctionForRPC("C.wait", f);
        c.send_value(call("C.wait"));
        // Lets the call start and reach its one-hour timer, so that the close finds a task to
        // cancel.
        c.run_for(0.02);
        ASSERT_EQ(c.state()._active_tasks.size(), 1u);
        c.transport->open = false;
        // The exception from the close hook reaches the caller, yet the checks below are the same
        // for both variants: the task set empties and the session is stopped.
        if (fail_close) EXPECT_THROW(c.conn->onClose(false, 1006, "gone"), RuntimeError);
        else c.conn->onClose(false, 1006, "gone");
        EXPECT_EQ(c.conn->steps, std::vector<std::string>{"1006 gone"});
        c.run_until([&] { return c.state()._active_tasks.size() == 0 && session->stopped; });
        EXPECT_EQ(c.state()._active_tasks.size(), 0u);
        c.run_until([&] { return !logs.texts("corvane.websocket.rpc", spdlog::level::err).empty(); });
        auto errors = logs.texts("corvane.websocket.rpc", spdlog::level::err);
        // One error in both variants: the session's failure is logged, while the close hook's own
        // failure went to the caller and adds no entry.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Error closing session state on disconnect", 0), 0u);
        EXPECT_TRUE(c.messages().empty());
    }
}

}  // namespace
}  // namespace corvane
