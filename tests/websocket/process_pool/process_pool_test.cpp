#include "websocket/cpu_bound.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"
#include "websocket/cpu_target.hpp"

#include <corvane/process_pool.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <latch>
#include <map>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;
using test::LogCapture;

constexpr const char* rpc_log = "corvane.websocket.rpc";

// A stand-in for the registry of marked functions, filled at static initialisation so that
// the worker processes, forked from this process, hold the same functions.
std::map<std::string, RpcFunctionPtr>& recorded() {
    // Built on the first call, so it is ready whenever a static initialiser below reaches it.
    static std::map<std::string, RpcFunctionPtr> functions;
    return functions;
}

// Wraps a plain function of session and arguments as an RpcFunction and files it under qualname,
// the key the resolver searches by. A later entry with the same name would replace the earlier
// one.
RpcFunctionPtr record(const std::string& qualname, std::vector<std::string> names,
                      std::function<Value(const Value& session, const Value& args)> fn) {
    auto f = RpcFunction::plain(std::move(names), [fn](const Value& s, const Value& a) { return CallResult(fn(s, a)); });
    f->module_name = "process_pool_test";
    f->qualname = qualname;
    recorded()[qualname] = f;
    return f;
}

// The initialiser exists for its side effect; the bool merely gives it a place to run before main.
// The resolver ignores the module name, and throws LookupError for a name that was not recorded.
const bool resolver_installed = [] {
    detail::set_cpu_target_resolver([](const std::string&, const std::string& qualname) -> RpcFunctionPtr {
        auto it = recorded().find(qualname);
        if (it == recorded().end()) throw LookupError("no function " + qualname);
        return it->second;
    });
    return true;
}();

// Returns the id of the process it runs in, which lets a test tell a worker from the test process.
const RpcFunctionPtr pid_fn = record("pid", {}, [](const Value&, const Value&) { return Value(::getpid()); });
const RpcFunctionPtr square_fn = record("square", {"x"}, [](const Value&, const Value& a) {
    return Value(a.at("x").get<double>() * a.at("x").get<double>());
});
// Hands back what it was given, with null for a missing x, so that a reply shows what reached the
// worker.
const RpcFunctionPtr session_fn = record("session", {"session_id", "x"}, [](const Value& s, const Value& a) {
    return Value::array({s, a.value("x", Value())});
});
const RpcFunctionPtr fail_fn = record("fail", {"message"}, [](const Value&, const Value& a) -> Value {
    throw ValueError(a.at("message").get<std::string>());
});
// The argument is in seconds and usleep takes microseconds, so 0.6 becomes 600,000.
const RpcFunctionPtr sleep_fn = record("sleep", {"seconds"}, [](const Value&, const Value& a) {
    ::usleep(static_cast<useconds_t>(a.at("seconds").get<double>() * 1e6));
    return Value(::getpid());
});

// Registers the recorded functions with the CPU-bound flag set. The timeout goes to sleep alone,
// so the other functions keep the default even when a test passes one.
template <class P>
void register_all(P& conn, std::optional<Timeout> timeout = std::nullopt) {
    conn.registerPythonFunctionForRPC("pid", pid_fn, true);
    conn.registerPythonFunctionForRPC("square", square_fn, true);
    conn.registerPythonFunctionForRPC("session", session_fn, true);
    conn.registerPythonFunctionForRPC("fail", fail_fn, true);
    conn.registerPythonFunctionForRPC("sleep", sleep_fn, true, false, timeout);
}

TEST(ProcessPool, WorkersWereForkedWhileTheProcessHadOneThread) {
    EXPECT_TRUE(worker_processes_running());
    auto pids = worker_process_ids();
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) EXPECT_NE(pid, ::getpid());
    // Starting again is a no-op, whatever threads exist now and whatever count is asked for:
    // the same workers go on serving.
    std::latch release(1);
    std::thread t([&] { release.wait(); });
    EXPECT_NO_THROW(start_worker_processes(2));
    EXPECT_NO_THROW(start_worker_processes(3));
    release.count_down();
    t.join();
    EXPECT_EQ(worker_process_ids(), pids);
}

TEST(ProcessPool, CpuBoundCallIsAnsweredFromAnotherProcess) {
    FakeConnection<> c;
    register_all(*c.conn);
    // The target is what marks the call for a worker, so this shows that registration did not fall
    // back to a thread.
    ASSERT_TRUE(c.state().switcher.find("pid")->cpu_target.has_value());
    c.send_value(call("pid", Value::object(), 1));
    Value square = call("square", {{"x", 7}}, 2);
    square["funcNameAttachment"] = "a";
    c.send_value(square);
    Value with_session = call("session", {{"x", 1}}, 3);
    with_session["session_id"] = "s1";
    c.send_value(with_session);
    c.send_value(call("session", Value::object(), 4));
    auto m = c.wait_messages(4);
    ASSERT_EQ(m.size(), 4u);
    // Two workers can finish in any order, so the replies are sorted by callId instead of being
    // taken by position.
    std::map<int, Value> by_id;
    for (auto& msg : m) by_id[msg["callId"].get<int>()] = msg;
    auto pids = worker_process_ids();
    EXPECT_NE(by_id[1]["return"].get<int>(), ::getpid());
    EXPECT_NE(std::find(pids.begin(), pids.end(), by_id[1]["return"].get<int>()), pids.end());
    // The attachment a is joined to the name, and 49.0 shows that the number came back as a
    // floating-point value.
    EXPECT_EQ(by_id[2].dump(), R"({"funcName":"square_a","callId":2,"return":49.0})");
    EXPECT_EQ(by_id[3]["return"].dump(), R"(["s1",1])");
    // Call 4 has neither a session nor x, so both places are null.
    EXPECT_EQ(by_id[4]["return"].dump(), R"([null,null])");
}

TEST(ProcessPool, FailureTextIsTypeNameAndMessage) {
    LogCapture logs;
    FakeConnection<> c;
    register_all(*c.conn);
    c.send_value(call("fail", {{"message", "bad x"}}, 1));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"fail","callId":1,"error":"ValueError: bad x"})");
    c.send_value(call("fail", {{"message", ""}}, 2));
    // The wait counts messages since the start of the connection, so the second reply is at index
    // 1.
    m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    // The colon and the blank stay even when the message is empty.
    EXPECT_EQ(m[1]["error"], "ValueError: ");
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::err),
              (std::vector<std::string>{"cpu_bound RPC fail failed: ValueError: bad x", "cpu_bound RPC fail failed: ValueError: "}));
}

// A bound method is not sent to a worker although the flag asks for it. Registration clears
// cpu_bound, the call runs in this process, as the equal ids show, and a single warning is logged.
TEST(ProcessPool, MemberFunctionFallsBackToTheThreadPool) {
    LogCapture logs;
    FakeConnection<> c;
    auto member = RpcFunction::plain({"self"}, [](const Value&, const Value&) { return CallResult(Value(::getpid())); });
    member->is_bound_method = true;
    member->module_name = "process_pool_test";
    member->qualname = "Calc.pid";
    c.conn->registerPythonFunctionForRPC("Calc.pid", member, true);
    EXPECT_FALSE(c.state().switcher.find("Calc.pid")->cpu_bound);
    c.send_value(call("Calc.pid", Value::object(), 1));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["return"].get<int>(), ::getpid());
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn).size(), 1u);
}

// The deadline is 0.2 seconds and the job takes 0.6, so the client has its error about 0.4 seconds
// before the worker is done.
TEST(ProcessPool, LateOutcomeAfterTheDeadlineIsDropped) {
    LogCapture logs;
    FakeConnection<> c;
    register_all(*c.conn, Timeout(0.2));
    c.send_value(call("sleep", {{"seconds", 0.6}}, 1));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"sleep","callId":1,"error":"RPC timed out after 0.2s"})");
    // The call stays in this record until its late outcome has arrived; checking before then would
    // prove nothing about the outcome being dropped.
    c.run_until([&] { return c.state()._timed_out_calls.size() == 0; }, 5);
    // Leaves time for a wrongly sent second reply to show up before the messages are counted.
    c.run_for(0.1);
    EXPECT_EQ(c.messages().size(), 1u);
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Discarding late reply from timed-out cpu_bound RPC sleep"});
}

TEST(ProcessPool, KilledWorkerFailsItsJobAndIsReplaced) {
    FakeConnection<> c;
    register_all(*c.conn);
    const auto before = worker_process_ids();
    c.send_value(call("sleep", {{"seconds", 30}}, 1));
    c.send_value(call("sleep", {{"seconds", 30}}, 2));
    // Gives both workers time to pick up one job each, so that each kill hits a running job.
    c.run_for(0.3);
    // SIGKILL cannot be caught, so the workers get no chance to report anything themselves.
    for (int pid : before) ::kill(pid, SIGKILL);
    auto m = c.wait_messages(2, 10);
    ASSERT_EQ(m.size(), 2u);
    // rfind with position 0 tests for a prefix; the text after it is left open.
    for (auto& msg : m) EXPECT_EQ(msg["error"].get<std::string>().rfind("BrokenProcessPool: worker process ", 0), 0u);
    // New calls are sent once two processes are listed again and the list differs from the old
    // one.
    c.run_until([&] {
        auto now = worker_process_ids();
        return now.size() == 2 && now != before;
    });
    for (int i = 0; i < 4; ++i) c.send_value(call("square", {{"x", i}}, 10 + i));
    m = c.wait_messages(6, 10);
    ASSERT_EQ(m.size(), 6u);
    // The first two messages are the failures of the killed jobs, so the four new replies start at
    // index 2.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(m[i].contains("return")) << m[i].dump();
}

// Both connections use callId 1 on purpose. The results 9 and 16 show that an outcome goes back to
// the connection that asked, not to whichever has a matching id.
TEST(ProcessPool, ConnectionsShareThePool) {
    FakeConnection<> a;
    FakeConnection<> b;
    register_all(*a.conn);
    register_all(*b.conn);
    a.send_value(call("square", {{"x", 3}}, 1));
    b.send_value(call("square", {{"x", 4}}, 1));
    auto ma = a.wait_messages(1);
    auto mb = b.wait_messages(1);
    ASSERT_EQ(ma.size(), 1u);
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(ma[0]["return"], 9.0);
    EXPECT_EQ(mb[0]["return"], 16.0);
}

}  // namespace
}  // namespace corvane
