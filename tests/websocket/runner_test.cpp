#include "websocket/runner.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"
#include "support/rpc_functions.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;
using test::LogCapture;

// Name of the logger whose lines the tests pick out of the capture, so that lines from other
// loggers cannot upset an exact comparison.
constexpr const char* rpc_log = "corvane.websocket.rpc";

// Suspends the calling coroutine without blocking the loop, so deadlines and other calls go on
// meanwhile.
Task<void> sleep_on_loop(double seconds) {
    // The cast is needed because the clock counts in whole ticks and a duration in fractional
    // seconds does not convert to that implicitly.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds)));
    // With use_awaitable a cancelled wait throws boost::system::system_error out of this line. The
    // timeout test relies on that to see the cancellation inside the function.
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Holds worker threads until released.
class Gate {
public:
    // Counts the arrival and then blocks until open() has been called. A thread that arrives after
    // the opening passes straight through, because the predicate is checked before sleeping.
    void wait() {
        std::unique_lock lock(m_);
        ++waiting_;
        cv_.notify_all();
        // The predicate covers spurious wakeups. The lock is given up while sleeping, so further
        // threads can arrive and waiting() can be read.
        cv_.wait(lock, [&] { return open_; });
    }
    // Opening is final: nothing sets the flag back, so one gate serves one release and lets go of
    // every thread held at it.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Number of arrivals so far, not of threads blocked right now: the count is not lowered when a
    // thread gets through. Tests poll it to learn that a worker has really entered the function.
    int waiting() {
        std::lock_guard lock(m_);
        return waiting_;
    }

private:
    // Guards both fields below, which are touched by pool threads and by the test thread.
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// One call of the metrics hook. The thread is the one the hook ran on, which shows whether the
// report came from the loop or from a worker.
struct Metric {
    std::string name;
    double elapsed;
    bool ok;
    std::thread::id thread;
};

// Records every metrics report.
struct Metrics {
    // Needed because the hook may run on a worker while the test thread is reading the list.
    std::mutex m;
    std::vector<Metric> reports;
    // The hook keeps a bare pointer to this object, so the object has to be there for as long as
    // calls can still report.
    void install(WebSocketRPCServerProtocol& p) {
        p.rpc_metrics_hook = [this](const std::string& name, double elapsed, bool ok) {
            std::lock_guard lock(m);
            reports.push_back({name, elapsed, ok, std::this_thread::get_id()});
        };
    }
    // Returns a copy made under the lock, so the caller can walk it while more reports come in.
    std::vector<Metric> get() {
        std::lock_guard lock(m);
        return reports;
    }
};

// ---- asynchronous functions on the loop -------------------------------------------------------

TEST(DispatchAsync, SuccessReportsMetricsOnTheLoopBeforeTheReply) {
    // The report is read straight after the reply with no pumping in between, so a hook that ran
    // after the reply was sent could be missed and fail the size check.
    FakeConnection<> c;
    Metrics metrics;
    metrics.install(*c.conn);
    c.conn->registerPythonFunctionForRPC(
        "A.echo", test::async_member([](Value args) -> Task<Value> { co_return args["value"]; }, {"self", "value"}));
    Value msg = call("A.echo", {{"value", "hi"}}, 4);
    // The attachment is joined to the name in the reply only: "A.echo" with "x" is answered as
    // "A.echo_x", while the metrics report keeps the registered "A.echo".
    msg["funcNameAttachment"] = "x";
    c.send_value(msg);
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.echo_x","callId":4,"return":"hi"})");
    auto reports = metrics.get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "A.echo");
    EXPECT_TRUE(reports[0].ok);
    // The test thread pumps the loop, so an equal id means the hook ran on the loop and not on a
    // worker.
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
}

// A failing coroutine is answered with four keys whether or not tracebacks are wanted. Without
// them the traceback is an empty string rather than a missing key, so a client can read it in both
// cases.
TEST(DispatchAsync, FailureSendsFourKeyEnvelopeWithTracebackOnlyWhenAsked) {
    for (bool tracebacks : {false, true}) {
        LogCapture logs;
        FakeConnection<> c;
        Metrics metrics;
        metrics.install(*c.conn);
        c.conn->send_tracebacks_to_client = tracebacks;
        c.conn->registerPythonFunctionForRPC("A.fail", test::async_member([](Value) -> Task<Value> {
                                                 throw ValueError("password=hunter2 bad");
                                                 // Not reached, but a co_return is what makes the
                                                 // lambda a coroutine. Without it the throw would
                                                 // happen while the Task is being obtained and not
                                                 // when it is awaited.
                                                 co_return Value();
                                             }));
        c.send_value(call("A.fail", Value::object(), 8));
        auto m = c.wait_messages(1);
        ASSERT_EQ(m.size(), 1u);
        const auto& e = m[0];
        ASSERT_EQ(e.size(), 4u);
        std::vector<std::string> keys;
        // The keys are collected in the order they are iterated, so the comparison below checks
        // their order as well as their presence.
        for (auto& [k, v] : e.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"funcName", "callId", "error", "traceback"}));
        EXPECT_EQ(e["funcName"], "A.fail");
        EXPECT_EQ(e["callId"], 8);
        // Passwords are masked on this path too, in the envelope and in the log.
        EXPECT_EQ(e["error"], "password: [REDACTED] bad");
        // Only the end of the traceback is compared, since the text before it depends on where the
        // error was raised.
        if (tracebacks) EXPECT_TRUE(e["traceback"].get<std::string>().ends_with("ValueError: password: [REDACTED] bad"));
        else EXPECT_EQ(e["traceback"], "");
        auto reports = metrics.get();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        auto errors = logs.texts(rpc_log, spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the line begins with this text.
        EXPECT_EQ(errors[0].rfind("Function A.fail failed:\n with error password: [REDACTED] bad \nTraceback: ", 0), 0u);
        EXPECT_EQ(errors[0].find("hunter2"), std::string::npos);
    }
}

// The body would sleep for 5 seconds against a deadline of 0.2, so the reply has to come from the
// timeout. The function then sees the cancellation as an exception out of its wait.
TEST(DispatchAsync, TimeoutCancelsTheTaskLogsAndAnswers) {
    LogCapture logs;
    FakeConnection<> c;
    Metrics metrics;
    metrics.install(*c.conn);
    // Shared ownership lets the flags live as long as either the test or the coroutine frame still
    // needs them.
    auto finished = std::make_shared<bool>(false);
    auto cancelled = std::make_shared<bool>(false);
    c.conn->registerPythonFunctionForRPC("A.slow", test::async_member([finished, cancelled](Value) -> Task<Value> {
                                             try {
                                                 co_await sleep_on_loop(5);
                                             } catch (const boost::system::system_error&) {
                                                 *cancelled = true;
                                                 // Passing the exception on lets the cancellation end
                                                 // the task. Swallowing it here would run on and set
                                                 // the finished flag.
                                                 throw;
                                             }
                                             *finished = true;
                                             co_return Value(1);
                                         }),
                                         false, false, Timeout(0.2));
    c.send_value(call("A.slow", Value::object(), 2));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.slow","callId":2,"error":"RPC timed out after 0.2s"})");
    // The answer may go out before the cancelled task has unwound, so the loop is pumped further
    // until the function has seen the cancellation and its task has left the set.
    c.run_until([&] { return *cancelled && c.state()._active_tasks.size() == 0; }, 2);
    EXPECT_TRUE(*cancelled);
    EXPECT_FALSE(*finished);
    EXPECT_EQ(c.state()._active_tasks.size(), 0u);
    // An exact one-line match: the cancellation that comes out of the function must not be logged
    // as a second failure.
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::err), std::vector<std::string>{"RPC A.slow timed out after 0.2s"});
    auto reports = metrics.get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].ok);
}

// Both entries share a body of 0.3 seconds. The one without a timeout of its own takes the default
// of 0.1 and is cut off, while an explicit 0 overrides the default and means no limit.
TEST(DispatchAsync, DefaultTimeoutAndZeroEntryTimeout) {
    FakeConnection<> c;
    c.conn->rpc_default_timeout = Timeout(0.1);
    auto slow = test::async_member([](Value) -> Task<Value> {
        co_await sleep_on_loop(0.3);
        co_return Value("done");
    });
    c.conn->registerPythonFunctionForRPC("A.defaulted", slow);
    c.conn->registerPythonFunctionForRPC("A.unlimited", slow, false, false, Timeout(0));
    c.send_value(call("A.defaulted", Value::object(), 1));
    c.send_value(call("A.unlimited", Value::object(), 2));
    auto m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    // Replies come in order of time: the timeout after about 0.1 seconds, the finished call after
    // about 0.3.
    EXPECT_EQ(m[0]["error"], "RPC timed out after 0.1s");
    EXPECT_EQ(m[1]["return"], "done");
}

// Unlike 0, a negative timeout is a real deadline that lies in the past, so the call is answered
// with a timeout although its body needs just 0.05 seconds. The value is printed as it was given,
// as "-1s".
TEST(DispatchAsync, NegativeDeadlineHasAlreadyPassed) {
    FakeConnection<> c;
    c.conn->registerPythonFunctionForRPC("A.f", test::async_member([](Value) -> Task<Value> {
                                             co_await sleep_on_loop(0.05);
                                             co_return Value(1);
                                         }),
                                         false, false, Timeout(-1));
    c.send_value(call("A.f"));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["error"], "RPC timed out after -1s");
}

// ---- plain functions on the thread pool --------------------------------------------------------

TEST(DispatchPlain, FailureIsAnsweredWithTheMaskedTextAlone) {
    LogCapture logs;
    FakeConnection<> c;
    Metrics metrics;
    metrics.install(*c.conn);
    // The return type has to be written out: the body only throws, so it would otherwise be
    // deduced as void.
    c.conn->registerPythonFunctionForRPC("A.fail", test::plain_member([](const Value&) -> Value {
                                             throw ValueError("login failed for password=hunter2");
                                         }));
    c.send_value(call("A.fail", Value::object(), 3));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    // A plain function's failure has three keys. There is no traceback key here, unlike the
    // envelope of a failing coroutine.
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.fail","callId":3,"error":"login failed for password: [REDACTED]"})");
    auto reports = metrics.get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].ok);
    // The report comes from the worker that ran the function, so its thread differs from the one
    // pumping the loop.
    EXPECT_NE(reports[0].thread, std::this_thread::get_id());
    auto errors = logs.texts(rpc_log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Function A.fail failed: login failed for password: [REDACTED]", 0), 0u);
    EXPECT_EQ(errors[0].find("hunter2"), std::string::npos);
}

// The session id reaches a function as a separate first argument, and only if its parameter list
// names session_id. A call that brings no id gives null.
TEST(DispatchPlain, SessionIdGoesToFunctionsThatWantIt) {
    FakeConnection<> c;
    auto wants = RpcFunction::plain({"self", "session_id", "x"}, [](const Value& sid, const Value& args) {
        return CallResult(Value::array({sid, args["x"]}));
    });
    wants->is_bound_method = true;
    // Returns whatever id it was handed, so the null in its reply shows that the message's "abc"
    // was withheld from a function that does not ask for it.
    auto ignores = RpcFunction::plain({"self", "x"}, [](const Value& sid, const Value&) { return CallResult(sid); });
    ignores->is_bound_method = true;
    c.conn->registerPythonFunctionForRPC("A.wants", wants);
    c.conn->registerPythonFunctionForRPC("A.ignores", ignores);
    Value m1 = call("A.wants", {{"x", 1}}, 1);
    // The id sits at the top level of the message, beside the arguments and not among them.
    m1["session_id"] = "abc";
    c.send_value(m1);
    c.send_value(call("A.wants", {{"x", 2}}, 2));
    Value m3 = call("A.ignores", {{"x", 3}}, 3);
    m3["session_id"] = "abc";
    c.send_value(m3);
    auto m = c.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    // Workers may finish in any order, so the replies are looked up by call id instead of by
    // position.
    std::map<int, Value> by_id;
    for (auto& msg : m) by_id[msg["callId"].get<int>()] = msg["return"];
    EXPECT_EQ(by_id[1].dump(), R"(["abc",1])");
    EXPECT_EQ(by_id[2].dump(), R"([null,2])");
    EXPECT_EQ(by_id[3].dump(), "null");
}

// Both calls are held in workers and released in the opposite order to their sending, so a queue
// that answered in request order would fail here.
TEST(DispatchPlain, OverlappingCallsAnswerInCompletionOrder) {
    FakeConnection<> c;
    Gate first_gate, second_gate;
    c.conn->registerPythonFunctionForRPC("A.first", test::plain_member([&](const Value&) {
                                             first_gate.wait();
                                             return Value("first");
                                         }));
    c.conn->registerPythonFunctionForRPC("A.second", test::plain_member([&](const Value&) {
                                             second_gate.wait();
                                             return Value("second");
                                         }));
    c.send_value(call("A.first", Value::object(), 1));
    c.send_value(call("A.second", Value::object(), 2));
    // Both workers have to be inside their functions before a gate opens; otherwise the test would
    // not show two overlapping calls.
    c.run_until([&] { return first_gate.waiting() == 1 && second_gate.waiting() == 1; });
    second_gate.open();
    // The second call's reply is awaited before the first is released. Opening both gates at once
    // would let either one win.
    c.wait_messages(1);
    first_gate.open();
    auto m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["return"], "second");
    EXPECT_EQ(m[1]["return"], "first");
}

// A worker thread cannot be stopped, so the deadline only answers the client. The call stays noted
// as timed out until its function returns, and that note is what lets the late result be
// recognised and dropped.
TEST(DispatchPlain, TimeoutThenLateReplyIsDiscarded) {
    LogCapture logs;
    FakeConnection<> c;
    Metrics metrics;
    metrics.install(*c.conn);
    Gate gate;
    c.conn->registerPythonFunctionForRPC("A.slow", test::plain_member([&](const Value&) {
                                             gate.wait();
                                             return Value("late");
                                         }),
                                         false, false, Timeout(0.2));
    c.send_value(call("A.slow", Value::object(), 5));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.slow","callId":5,"error":"RPC timed out after 0.2s"})");
    // The worker is still held at the gate, so the note has to be there now. It goes once the late
    // result has been dealt with.
    EXPECT_EQ(c.state()._timed_out_calls.size(), 1u);
    gate.open();
    c.run_until([&] { return metrics.get().size() == 1 && c.state()._timed_out_calls.size() == 0; });
    // Extra pumping gives a wrongly sent second reply the time to show up before the messages are
    // counted.
    c.run_for(0.1);
    EXPECT_EQ(c.messages().size(), 1u);
    EXPECT_EQ(c.state()._timed_out_calls.size(), 0u);
    auto reports = metrics.get();
    ASSERT_EQ(reports.size(), 1u);
    // The report tells how the function itself ended. It returned normally, so this is a success
    // although the client was told of a timeout; a cancelled coroutine reports a failure instead.
    EXPECT_TRUE(reports[0].ok);
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Discarding late reply from timed-out RPC A.slow"});
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::err),
              std::vector<std::string>{"Sync RPC A.slow exceeded 0.2s; worker thread is still running and cannot be cancelled"});
}

// The same course as a late result, but the function throws after the deadline. The error is
// dropped with a warning of its own wording, and the client keeps just the timeout answer.
TEST(DispatchPlain, TimeoutThenLateErrorIsDiscarded) {
    LogCapture logs;
    FakeConnection<> c;
    Gate gate;
    c.conn->registerPythonFunctionForRPC("A.slow", test::plain_member([&](const Value&) -> Value {
                                             gate.wait();
                                             throw ValueError("too late");
                                         }),
                                         false, false, Timeout(0.2));
    c.send_value(call("A.slow", Value::object(), 5));
    c.wait_messages(1);
    gate.open();
    c.run_until([&] { return c.state()._timed_out_calls.size() == 0; });
    c.run_for(0.1);
    auto m = c.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["error"], "RPC timed out after 0.2s");
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Discarding late error from timed-out RPC A.slow"});
}

// One connection's calls leave a pool thread to the others; a call whose deadline passes
// while it waits for a thread gets its time-out and is never started.
TEST(DispatchPlain, QueuedCallTimesOutWhileAllWorkersAreBusyAndIsNotStarted) {
    FakeConnection<> c, other;
    Gate gate;
    std::atomic<int> ran{0};
    auto block = [&](const Value&) {
        gate.wait();
        return Value("ok");
    };
    c.conn->registerPythonFunctionForRPC("A.block", test::plain_member(block));
    other.conn->registerPythonFunctionForRPC("A.block", test::plain_member(block));
    c.conn->registerPythonFunctionForRPC("A.queued", test::plain_member([&](const Value&) {
                                             ++ran;
                                             return Value("queued");
                                         }),
                                         false, false, Timeout(0.2));
    for (int i = 0; i < 20; ++i) c.send_value(call("A.block", Value::object(), i));
    c.run_until([&] { return gate.waiting() == 19; });
    c.run_for(0.1);
    ASSERT_EQ(gate.waiting(), 19);  // the last thread stays for another connection
    other.send_value(call("A.block", Value::object(), 1));
    other.run_until([&] { return gate.waiting() == 20; });
    ASSERT_EQ(gate.waiting(), 20);
    c.send_value(call("A.queued", Value::object(), 99));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.queued","callId":99,"error":"RPC timed out after 0.2s"})");
    gate.open();
    c.run_until([&] { return c.messages().size() == 21; });
    other.run_until([&] { return other.messages().size() == 1; });
    c.run_for(0.1);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(c.messages().size(), 21u);
    EXPECT_EQ(other.messages().size(), 1u);
}

// Name and call id do not identify a call uniquely. The note that one call timed out must not
// swallow the reply of a later call with the same name and id.
TEST(DispatchPlain, SameNameAndCallIdOneTimesOutTheOtherReplies) {
    FakeConnection<> c;
    Gate slow_gate;
    c.conn->registerPythonFunctionForRPC("A.f", test::plain_member([&](const Value& args) {
                                             if (args["slow"].get<bool>()) slow_gate.wait();
                                             return Value(args["slow"].get<bool>() ? "slow" : "fast");
                                         }),
                                         false, false, Timeout(0.3));
    c.send_value(call("A.f", {{"slow", true}}, 1));
    // The slow call has to be inside its worker before the deadline passes, so that it ends as a
    // late reply and not as a call still queued.
    c.run_until([&] { return slow_gate.waiting() == 1; });
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["error"], "RPC timed out after 0.3s");
    // Sent while the first call with this name and id is still blocked and noted as timed out. Its
    // own reply has to get through.
    c.send_value(call("A.f", {{"slow", false}}, 1));
    m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].dump(), R"({"funcName":"A.f","callId":1,"return":"fast"})");
    slow_gate.open();
    // Only now does the slow call return. It uses up its own note and its result is dropped, so
    // the count stays at two: the timeout and the fast reply.
    c.run_until([&] { return c.state()._timed_out_calls.size() == 0; });
    c.run_for(0.1);
    EXPECT_EQ(c.messages().size(), 2u);
}

TEST(DispatchPlain, MetricsOncePerCallOnTheWorkerThread) {
    FakeConnection<> c;
    Metrics metrics;
    metrics.install(*c.conn);
    c.conn->registerPythonFunctionForRPC("A.ok", test::plain_member([](const Value&) { return Value(1); }));
    for (int i = 0; i < 5; ++i) c.send_value(call("A.ok", Value::object(), i));
    // A name that is not registered is answered and reported as well. Its report counts as ok and
    // comes from a worker, like the other five.
    c.send_value(call("Not.registered", Value::object(), 6));
    c.wait_messages(6);
    // Reports are made on worker threads, so their arrival is awaited separately from that of the
    // replies.
    c.run_until([&] { return metrics.get().size() >= 6; });
    auto reports = metrics.get();
    ASSERT_EQ(reports.size(), 6u);
    for (auto& r : reports) {
        EXPECT_TRUE(r.ok);
        EXPECT_NE(r.thread, std::this_thread::get_id());
        EXPECT_GE(r.elapsed, 0);
    }
}

// An exception from the hook is caught and logged once, and the call's result still reaches the
// client unchanged.
TEST(DispatchPlain, MetricsHookThatRaisesLeavesTheAnswerAlone) {
    LogCapture logs;
    FakeConnection<> c;
    c.conn->rpc_metrics_hook = [](const std::string&, double, bool) { throw std::runtime_error("hook broke"); };
    c.conn->registerPythonFunctionForRPC("A.ok", test::plain_member([](const Value&) { return Value(1); }));
    c.send_value(call("A.ok", Value::object(), 1));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["return"], 1);
    auto errors = logs.texts(rpc_log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("rpc_metrics_hook raised", 0), 0u);
}

// Once the connection has closed, a passing deadline must neither send an answer nor leave a note
// behind, even though the worker is still blocked at that time.
TEST(DispatchPlain, ClosedConnectionBeforeDeadlineSendsNoTimeout) {
    FakeConnection<> c;
    Gate gate;
    c.conn->registerPythonFunctionForRPC("A.slow", test::plain_member([&](const Value&) {
                                             gate.wait();
                                             return Value(1);
                                         }),
                                         false, false, Timeout(0.2));
    // A first call starts the pool, so the short deadline measures the call alone.
    c.conn->registerPythonFunctionForRPC("A.ok", test::plain_member([](const Value&) { return Value(1); }));
    c.send_value(call("A.ok", Value::object(), 1));
    ASSERT_EQ(c.wait_messages(1).size(), 1u);
    c.send_value(call("A.slow", Value::object(), 2));
    // Closing only after the worker has entered the function makes sure that the call is in flight
    // when the connection goes.
    c.run_until([&] { return gate.waiting() == 1; });
    c.transport->open = false;
    c.conn->onClose(true, 1000, "");
    // Twice the deadline of 0.2 seconds, so a timeout that was still armed would fire while the
    // worker is held. The function is then let go to try the late result as well.
    c.run_for(0.4);
    gate.open();
    c.run_for(0.2);
    // The single frame is the reply to the first, quick call.
    EXPECT_EQ(c.transport->frames.size(), 1u);
    EXPECT_EQ(c.state()._timed_out_calls.size(), 0u);
}

// A result the packer refuses is answered with an error, and the connection serves on.
TEST(DispatchReply, AResultTooDeepToPackIsAnsweredWithAnError) {
    // Starts from an empty array, which is one level, and wraps it max_nesting_depth times, so the
    // result is one level over the limit. With a limit of 3 it would be four nested arrays.
    auto too_deep = [] {
        Value v = Value::array();
        for (int i = 0; i < max_nesting_depth; ++i) v = Value::array({std::move(v)});
        return v;
    };
    // Coroutine and plain functions are replied to by separate paths, so the refusal is tried on
    // both.
    for (const bool on_loop : {false, true}) {
        SCOPED_TRACE(on_loop ? "on the loop" : "on the thread pool");
        LogCapture logs;
        FakeConnection<> c;
        if (on_loop)
            c.conn->registerPythonFunctionForRPC("A.deep", test::async_member([&](Value) -> Task<Value> { co_return too_deep(); }));
        else
            c.conn->registerPythonFunctionForRPC("A.deep", test::plain_member([&](const Value&) { return too_deep(); }));
        c.conn->registerPythonFunctionForRPC("A.ok", test::plain_member([](const Value&) { return Value(1); }));
        c.send_value(call("A.deep", Value::object(), 1));
        auto m = c.wait_messages(1);
        ASSERT_EQ(m.size(), 1u);
        // The error answer still carries the name and the call id, without which the client could
        // not match it to its call.
        EXPECT_EQ(m[0]["funcName"], "A.deep");
        EXPECT_EQ(m[0]["callId"], 1);
        ASSERT_TRUE(m[0]["error"].is_string()) << m[0].dump();
        EXPECT_NE(m[0]["error"].get<std::string>().find("nested deeper than"), std::string::npos) << m[0].dump();
        c.send_value(call("A.ok", Value::object(), 2));
        m = c.wait_messages(2);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[1]["return"], 1);
    }
}

}  // namespace
}  // namespace corvane
