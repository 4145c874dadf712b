/*
 * Checks both directions of calls to the peer: answers that come back to registered callbacks, and
 * outgoing calls that carry a raw binary blob. A FakeConnection feeds in text messages and keeps
 * the frames that were sent, while the test thread runs its loop. Callbacks store their keyword
 * arguments and thread in a shared Seen, which the test polls until it is filled. Plain callbacks
 * run on a pool thread, so that state is guarded by a lock.
 */
#include "websocket/callbacks.hpp"

#include "support/fake_connection.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include <thread>

namespace corvane {
namespace {

using test::FakeConnection;

// What a callback received; written on the thread the callback runs on, read by the test.
struct Seen {
    void record(const Value& kw) {
        std::lock_guard lock(mutex);
        thread_ = std::this_thread::get_id();
        kwargs_ = kw;
    }
    // Returns a copy made under the lock, so the caller can inspect it while a callback may still
    // write. It is empty until the first call.
    std::optional<Value> kwargs() {
        std::lock_guard lock(mutex);
        return kwargs_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex);
        return thread_;
    }

private:
    // Guards both fields below, which record() sets together.
    std::mutex mutex;
    std::optional<Value> kwargs_;
    std::thread::id thread_;
};

// Builds a callback that stores its keyword arguments in seen, either as a coroutine or as a plain
// function. Both variants share ownership of seen, so it stays alive as long as the callback does.
std::shared_ptr<RpcFunction> recorder(std::vector<std::string> names, bool bound, bool async, std::shared_ptr<Seen> seen) {
    std::shared_ptr<RpcFunction> f;
    if (async) {
        f = RpcFunction::coroutine(std::move(names), [seen](Value, Value kw) -> Task<CallResult> {
            seen->record(kw);
            co_return Value();
        });
    } else {
        f = RpcFunction::plain(std::move(names), [seen](const Value&, const Value& kw) {
            seen->record(kw);
            return CallResult();
        });
    }
    // Set by hand because these callbacks are lambdas, with no object behind the "self" in their
    // names.
    f->is_bound_method = bound;
    return f;
}

TEST(Callbacks, AnswerShapeFollowsTheCallbacksParameters) {
    struct Case {
        std::vector<std::string> names;
        bool bound;
        const char* answer;  // the "return" value as JSON
        const char* received;
    };
    // A map whose keys are the parameter names is passed as it is, and other maps go whole to a
    // single parameter. A bare 7 counts as {"input":7}: a parameter named input takes it directly,
    // while one named data receives {"data":{"input":7}}. A callback with only self gets no
    // arguments at all.
    const Case cases[] = {
        {{"self", "data"}, true, R"({"data":5})", R"({"data":5})"},
        {{"self", "data"}, true, R"({"value":5})", R"({"data":{"value":5}})"},
        {{"self", "data"}, true, "7", R"({"data":{"input":7}})"},
        {{"self", "input"}, true, "7", R"({"input":7})"},
        {{"self", "a", "b"}, true, R"({"b":2,"a":1})", R"({"b":2,"a":1})"},
        {{"self"}, true, R"({"a":1})", R"({})"},
        {{"data"}, false, R"({"value":5})", R"({"data":{"value":5}})"},  // a lambda counts like a method
        {{"data"}, false, R"({})", R"({"data":{}})"},
    };
    for (const bool async : {false, true}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.answer) + (async ? " async" : " plain"));
            FakeConnection<> c;
            auto seen = std::make_shared<Seen>();
            c.conn->registerPythonCallbackFunctionForRPC("cb", recorder(k.names, k.bound, async, seen));
            // The answer is spliced in as raw JSON, so 7 arrives as a number and not as a string.
            c.send_text(std::string(R"({"funcName":"cb","return":)") + k.answer + "}");
            c.run_until([&] { return seen->kwargs().has_value(); });
            ASSERT_TRUE(seen->kwargs());
            EXPECT_EQ(seen->kwargs()->dump(), k.received);
            // The test thread runs the loop, so equal thread ids mean the callback ran on the
            // loop.
            EXPECT_EQ(seen->thread() == std::this_thread::get_id(), async) << "async callbacks run on the loop, plain ones on the pool";
            // Gives a mistaken reply to the answer time to show up before the check that nothing
            // was sent.
            c.run_for(0.01);
            EXPECT_TRUE(c.messages().empty());
        }
    }
}

TEST(Callbacks, CorvanethonCallRegistersItsCallbackAndALaterOneReplacesIt) {
    FakeConnection<> c;
    auto first = std::make_shared<Seen>();
    auto second = std::make_shared<Seen>();
    c.conn->callCorvanethonFunction("ask", nullptr, {{"q", 1}}, recorder({"self", "answer"}, true, true, first));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"ask","session_id":null,"args":{"q":1}})");
    // The answer carries no call id; funcName alone leads it to the callback.
    c.send_text(R"({"funcName":"ask","return":{"answer":1}})");
    c.run_until([&] { return first->kwargs().has_value(); });
    c.conn->registerPythonCallbackFunctionForRPC("ask", recorder({"self", "answer"}, true, true, second));
    c.send_text(R"({"funcName":"ask","return":{"answer":2}})");
    c.run_until([&] { return second->kwargs().has_value(); });
    // Still the first answer, so the second one went only to the replacement.
    EXPECT_EQ(first->kwargs()->dump(), R"({"answer":1})");
    ASSERT_TRUE(second->kwargs());
    EXPECT_EQ(second->kwargs()->dump(), R"({"answer":2})");
}

TEST(Callbacks, AnswerWithoutCallbackRunsTheDefaultAndSendsNothing) {
    // Shared with the completion handler, which then holds its own reference to the result. The
    // optional tells "not finished yet" apart from a returned value.
    auto result = std::make_shared<std::optional<Value>>();
    FakeConnection<> c;
    boost::asio::co_spawn(c.ctx, c.conn->callPythonCallbackFunction("nobody", Value::object()),
                          [result](std::exception_ptr, Value v) { *result = std::move(v); });
    c.run_until([&] { return result->has_value(); });
    ASSERT_TRUE(*result);
    // The missing function is reported as an ordinary return value, not as an exception.
    EXPECT_EQ(**result, "Python function Not Implemented!");
    EXPECT_TRUE(c.messages().empty());
}

TEST(Callbacks, BinaryCallSendsTheMessageThenTheRawBlobFromAnyThread) {
    for (const bool from_worker : {false, true}) {
        SCOPED_TRACE(from_worker);
        FakeConnection<> c;
        // Passed as a modifiable map, because the call adds isBinary to it.
        Value args = {{"name", "f.bin"}};
        const Payload blob{0x93, 0x01, 0xff};
        auto send = [&] {
            c.conn->callJSFunction("before", {{"n", 0}});
            c.conn->callJSFunctionBinary("upload", args, blob);
            c.conn->callJSFunction("after", {{"n", 1}});
        };
        // Joined before the loop runs, so all three calls have been made from the worker by the
        // time frames are awaited.
        if (from_worker) std::thread(send).join();
        else boost::asio::post(c.ctx, send);  // on the loop thread
        // Three calls make four frames, since the binary call sends its message and then its blob.
        c.run_until([&] { return c.transport->frames.size() >= 4; });
        EXPECT_EQ(args["isBinary"], true);  // the caller's own map
        const auto& f = c.transport->frames;
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(detail::read_msgpack(f[0].payload)["funcName"], "before");
        EXPECT_EQ(detail::read_msgpack(f[1].payload).dump(), R"({"funcName":"upload","args":{"name":"f.bin","isBinary":true}})");
        // The blob travels unwrapped, directly behind its own message, and neither neighbouring
        // call may slip between the two.
        EXPECT_EQ(f[2].payload, std::string("\x93\x01\xff", 3));
        EXPECT_TRUE(f[2].binary);
        EXPECT_EQ(detail::read_msgpack(f[3].payload)["funcName"], "after");
    }
}

TEST(Callbacks, BinaryCallRefusesArgsThatAreNotAMap) {
    FakeConnection<> c;
    Value args = Value::array();
    // An array has no place for the isBinary key, so the call must throw before any frame goes
    // out.
    EXPECT_THROW(c.conn->callJSFunctionBinary("upload", args, Payload{1}), TypeError);
    EXPECT_TRUE(c.transport->frames.empty());
}

}  // namespace
}  // namespace corvane
