#include "websocket/dispatch.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"
#include "support/rpc_functions.hpp"

#include <corvane/process_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <latch>
#include <thread>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;
using test::LogCapture;

// The logger whose lines the tests pick out by level; lines of other loggers do not disturb the
// exact comparisons.
constexpr const char* rpc_log = "corvane.websocket.rpc";

// ---- listing and registration ---------------------------------------------------------------

TEST(DispatchListing, FreshConnectionListsOnlyTheTwoListingCalls) {
    // Nothing is registered here, so the two listing calls are there from the start. Comparing the
    // dumped text also pins the order of the keys, and a function without a doc shows up as null
    // in the help.
    FakeConnection<> c;
    c.send_value(call("getPythonFunctionLibrary", Value::object(), 3));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(),
              R"({"funcName":"getPythonFunctionLibrary","callId":3,"return":{"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"]}})");
    c.send_value(call("getPythonFunctionLibraryHelp", Value::object(), 4));
    m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1]["return"].dump(), R"({"getPythonFunctionLibrary":null,"getPythonFunctionLibraryHelp":null})");
}

TEST(DispatchRegistration, SessionIdParameterAndReplacementKeepingPosition) {
    FakeConnection<> c;
    auto& reg = c.state().switcher;
    // A session_id parameter is recognised only directly after self. In A.g it comes last, so it
    // counts as an ordinary argument and stays visible in the listing below.
    c.conn->registerPythonFunctionForRPC("A.f", test::plain_member([](const Value&) { return Value(1); }, {"self", "session_id", "x"}));
    c.conn->registerPythonFunctionForRPC("A.g", test::plain_member([](const Value&) { return Value(2); }, {"self", "x", "session_id"}));
    EXPECT_TRUE(reg.find("A.f")->wants_session_id);
    EXPECT_FALSE(reg.find("A.g")->wants_session_id);

    auto with_doc = test::plain_member([](const Value&) { return Value(3); }, {"self", "y"});
    with_doc->doc = "Third.";
    // Registering a known name again swaps the entry but keeps its place: A.f is still listed
    // before A.g, now with y as its parameter and with the new doc.
    c.conn->registerPythonFunctionForRPC("A.f", with_doc);
    EXPECT_EQ(c.conn->getPythonFunctionLibrary().dump(),
              R"({"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"],"A.f":["self","y"],"A.g":["self","x","session_id"]})");
    EXPECT_EQ(c.conn->getPythonFunctionLibraryHelp()["A.f"], "Third.");
}

// Registering changes the registry in place only while no view of it is handed out: a snapshot
// taken before keeps its entries, and a worker looking up and listing functions meanwhile
// reads whole ones.
TEST(DispatchRegistration, ReadersKeepTheirSnapshotWhileTheLoopRegisters) {
    FakeConnection<> c;
    auto& reg = c.state().switcher;
    auto returning = [](int v) { return test::plain_member([v](const Value&) { return Value(v); }); };
    auto names_of = [](const detail::Registry::Snapshot& s) {
        std::vector<std::string> names;
        for (const auto& [name, entry] : s.entries) names.push_back(name);
        return names;
    };
    c.conn->registerPythonFunctionForRPC("A.f", returning(1));
    // Holding this snapshot forces the two registrations that follow to work on a copy. If they
    // changed the entries in place, the held list would gain A.g and its A.f would return 2.
    const auto held = reg.snapshot();
    c.conn->registerPythonFunctionForRPC("A.f", returning(2));
    c.conn->registerPythonFunctionForRPC("A.g", returning(3));
    const std::vector<std::string> before{"getPythonFunctionLibrary", "getPythonFunctionLibraryHelp", "A.f"};
    EXPECT_EQ(names_of(*held), before);
    // The last entry is A.f, and it must still return 1: the replacement made a new entry and left
    // the old one as it was.
    EXPECT_EQ(held->entries.back().second->func->call(Value(), Value::object()).value, 1);
    // Four names: the two listing calls, A.f and A.g.
    EXPECT_EQ(names_of(*reg.snapshot()).size(), 4u);
    EXPECT_EQ(reg.find("A.f")->func->call(Value(), Value::object()).value, 2);

    // Only the stop flag is atomic. The two results are plain variables written by the reader
    // alone and looked at after join, which makes its writes visible here.
    std::atomic<bool> done{false};
    std::size_t smallest = 100;
    bool always_found = true;
    std::thread reader([&] {
        for (int i = 0; !done; ++i) {
            // One pass in eight lists the whole registry, and the other seven look up A.f. That
            // name is registered before the thread starts and is only ever replaced, so a lookup
            // that finds nothing would mean the reader saw a half-made change.
            if (i % 8 == 0) smallest = std::min(smallest, c.conn->getPythonFunctionLibrary().size());
            else always_found = always_found && reg.find("A.f") != nullptr;
        }
    });
    // The 3000 rounds cycle through 60 names, so the first 60 rounds grow the registry and the
    // rest replace entries. With the four names from before, that ends at 64.
    for (int i = 0; i < 3000; ++i) {
        c.conn->registerPythonFunctionForRPC("B.f" + std::to_string(i % 60), returning(i));
        c.conn->registerPythonFunctionForRPC("A.f", returning(i));
    }
    done = true;
    reader.join();
    EXPECT_GE(smallest, 4u);
    EXPECT_TRUE(always_found);
    EXPECT_EQ(c.conn->getPythonFunctionLibrary().size(), 64u);
}

// A mark on the function serves as the default timeout, and a timeout given at registration
// overrides it. An explicit zero is a value of its own: A.zero gets 0 and does not fall back to
// the mark of 5, while A.none has no timeout at all.
TEST(DispatchRegistration, TimeoutMarkVersusExplicitTimeout) {
    FakeConnection<> c;
    auto marked = test::plain_member([](const Value&) { return Value(); });
    marked->timeout_mark = Timeout(5);
    auto unmarked = test::plain_member([](const Value&) { return Value(); });
    c.conn->registerPythonFunctionForRPC("A.mark", marked);
    c.conn->registerPythonFunctionForRPC("A.none", unmarked);
    c.conn->registerPythonFunctionForRPC("A.zero", marked, false, false, Timeout(0));
    c.conn->registerPythonFunctionForRPC("A.explicit", marked, false, false, Timeout(2.5));
    auto& reg = c.state().switcher;
    EXPECT_EQ(reg.find("A.mark")->timeout, Timeout(5));
    EXPECT_FALSE(reg.find("A.none")->timeout.has_value());
    EXPECT_EQ(reg.find("A.zero")->timeout, Timeout(0));
    EXPECT_EQ(reg.find("A.explicit")->timeout, Timeout(2.5));
}

TEST(DispatchRegistration, CpuBoundWithoutAWorkerTargetFallsBackWithWarning) {
    LogCapture logs;
    FakeConnection<> c;
    auto local = RpcFunction::plain({"x"}, [](const Value&, const Value&) { return CallResult(Value(1)); });
    // The third argument asks for a worker process, which this local lambda cannot be resolved in.
    // Registration still succeeds, but the entry is stored as an ordinary one without a target.
    c.conn->registerPythonFunctionForRPC("heavy", local, true);
    auto entry = c.state().switcher.find("heavy");
    EXPECT_FALSE(entry->cpu_bound);
    EXPECT_FALSE(entry->cpu_target.has_value());
    auto warnings = logs.texts(rpc_log, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // A search that may only match at position 0 is a test for the prefix. The reason inside the
    // parentheses is left open, and the end of the line is checked separately.
    EXPECT_EQ(warnings[0].rfind("@cpu_bound heavy cannot be resolved in a worker process (", 0), 0u);
    EXPECT_TRUE(warnings[0].ends_with("Falling back to the shared thread pool."));
}

// The text keeps the difference between an integer and a floating-point timeout, so 5 and 5.0 read
// differently although they are equally long. Fractions come out in their short form, 0.1 without
// rounding digits.
TEST(DispatchTimeoutText, IntegersAndFractions) {
    EXPECT_EQ(Timeout(5).text(), "5");
    EXPECT_EQ(Timeout(5.0).text(), "5.0");
    EXPECT_EQ(Timeout(2.5).text(), "2.5");
    EXPECT_EQ(Timeout(0.1).text(), "0.1");
    EXPECT_EQ(Timeout(-1).text(), "-1");
}

// ---- validation -------------------------------------------------------------------------------

TEST(DispatchValidation, EveryRefusalText) {
    const std::string long_name(257, 'a');
    struct Case {
        std::string message;   // the call as JSON
        std::string envelope;  // the expected error envelope as JSON
    };
    const std::vector<Case> cases = {
        {R"({"args":{},"callId":5})",
         R"({"funcName":"unknown","callId":5,"error":"Invalid input: RPC call must include 'funcName'"})"},
        {R"({"funcName":null,"args":{},"callId":5})",
         R"({"funcName":null,"callId":5,"error":"Invalid input: 'funcName' must be a string"})"},
        {R"({"funcName":")" + long_name + R"(","args":{}})",
         R"({"funcName":")" + long_name + R"j(","callId":null,"error":"Invalid input: 'funcName' is too long (max 256 characters)"})j"},
        // A null "args" fails the test for an upload's "isBinary" before validation is reached.
        {R"({"funcName":"A.f","args":null,"callId":1})",
         R"({"funcName":"A.f","callId":1,"error":"TypeError: argument of type 'null' is not iterable"})"},
        {R"({"funcName":"A.f","args":[1],"callId":1})",
         R"({"funcName":"A.f","callId":1,"error":"Invalid input: 'args' must be a dictionary"})"},
        {R"({"funcName":"A.f","args":"x","callId":1})",
         R"({"funcName":"A.f","callId":1,"error":"Invalid input: 'args' must be a dictionary"})"},
        {R"({"funcName":"Server.Evaluate","args":{},"callId":2})",
         R"({"funcName":"Server.Evaluate","callId":2,"error":"Invalid input: Function name not allowed: Server.Evaluate"})"},
        {R"({"funcName":"Server.__init__","args":{},"callId":2})",
         R"({"funcName":"Server.__init__","callId":2,"error":"Invalid input: Function name not allowed: Server.__init__"})"},
        {R"({"funcName":"Server.execute","args":{},"callId":2})",
         R"({"funcName":"Server.execute","callId":2,"error":"Invalid input: Function name not allowed: Server.execute"})"},
        {R"({"funcName":"Server.reImport","args":{},"callId":2})",
         R"({"funcName":"Server.reImport","callId":2,"error":"Invalid input: Function name not allowed: Server.reImport"})"},
        {R"({"funcName":"x.compile","args":{},"callId":2})",
         R"({"funcName":"x.compile","callId":2,"error":"Invalid input: Function name not allowed: x.compile"})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message);
        // As JSON and as MessagePack: a MessagePack call takes a way of its own when it is plain.
        // Sent twice: a refused name is refused again.
        for (bool binary : {false, true}) {
            FakeConnection<> c;
            for (int i = 0; i < 2; ++i) {
                if (binary) c.send_binary(detail::pack_msgpack(Value::parse(tc.message)));
                else c.send_text(tc.message);
            }
            auto m = c.wait_messages(2);
            ASSERT_EQ(m.size(), 2u);
            for (const auto& envelope : m) EXPECT_EQ(envelope.dump(), tc.envelope) << (binary ? "MessagePack" : "JSON");
        }
    }
}

TEST(DispatchValidation, NamesThatOnlyResembleAPatternPass) {
    // Each stops one letter short of a blocked pattern, or splits it: unknown, not refused.
    for (const char* name : {"A.eva", "A.exe", "A.compil", "A._x_", "A.imp_ort", "A.E", "_"}) {
        SCOPED_TRACE(name);
        FakeConnection<> c;
        c.send_text(std::string(R"({"funcName":")") + name + R"(","args":{},"callId":3})");
        auto m = c.wait_messages(1);
        ASSERT_EQ(m.size(), 1u);
        // An unknown name is answered with a normal return and no error key, so the absence of
        // that key shows that the name got past validation.
        EXPECT_FALSE(m[0].contains("error")) << m[0].dump();
    }
}

// The limit is inclusive: 256 characters pass and get the reply for an unknown function, while the
// 257 used in the refusal cases do not.
TEST(DispatchValidation, NameOf256CharactersPasses) {
    FakeConnection<> c;
    c.send_value(call(std::string(256, 'b')));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["return"], "Python function Not Implemented!");
}

TEST(DispatchValidation, DangerousRegisteredNameRunsAfterWarning) {
    LogCapture logs;
    FakeConnection<> c;
    // Registration is what makes the difference: the same name is refused with an error when
    // nobody has registered it, and here it only draws a warning before it runs.
    c.conn->registerPythonFunctionForRPC("Server.execute", test::plain_member([](const Value&) { return Value("ran"); }));
    // Every call warns, also when the name repeats (as JSON, then twice as MessagePack).
    c.send_value(call("Server.execute"));
    c.send_binary(detail::pack_msgpack(call("Server.execute")));
    c.send_binary(detail::pack_msgpack(call("Server.execute")));
    auto m = c.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    for (const auto& reply : m) EXPECT_EQ(reply["return"], "ran");
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>(3, "Potentially dangerous function name detected: Server.execute"));
}

TEST(DispatchValidation, BlockedNameLogsWarningThenError) {
    LogCapture logs;
    FakeConnection<> c;
    // The name is not registered, so one call leaves two lines: the warning names the blocked
    // function, and the error carries the reason that also goes into the reply.
    c.send_value(call("os.eval"));
    c.wait_messages(1);
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Blocked dangerous unregistered function name: os.eval"});
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::err),
              std::vector<std::string>{"Input validation failed: Function name not allowed: os.eval"});
}

// ---- rate limit -------------------------------------------------------------------------------

class ClockedProtocol : public WebSocketRPCServerProtocol {
public:
    double now = 1000.0;

protected:
    double _now() const override { return now; }
};

TEST(DispatchRateLimit, HundredPassAndTheHundredAndFirstIsRefused) {
    LogCapture logs;
    FakeConnection<ClockedProtocol> c;
    FakeConnection<ClockedProtocol> other;
    // The clock does not move, so all hundred calls lie in one window and the next one is over the
    // limit. A different name or a different connection has a count of its own.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(detail::_check_rate_limit(*c.conn, "A.f")) << i;
    EXPECT_FALSE(detail::_check_rate_limit(*c.conn, "A.f"));
    EXPECT_TRUE(detail::_check_rate_limit(*c.conn, "A.g"));      // per name
    EXPECT_TRUE(detail::_check_rate_limit(*other.conn, "A.f"));  // per connection
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Rate limit exceeded for function A.f: 100 calls in 60s"});

    // The envelope of a refused call, sent as JSON and as MessagePack.
    c.send_value(call("A.f", Value::object(), 9));
    c.send_binary(detail::pack_msgpack(call("A.f", Value::object(), 9)));
    auto m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    for (const auto& envelope : m)
        EXPECT_EQ(envelope.dump(),
                  R"({"funcName":"A.f","callId":9,"error":"Rate limit exceeded for function A.f. Please try again later."})");
}

TEST(DispatchRateLimit, WindowBoundaryAndRefusalsNotCounted) {
    FakeConnection<ClockedProtocol> c;
    c.conn->_rate_limit_max_calls = 2;
    c.conn->now = 100;
    EXPECT_TRUE(detail::_check_rate_limit(*c.conn, "f"));
    c.conn->now = 110;
    EXPECT_TRUE(detail::_check_rate_limit(*c.conn, "f"));
    // The cutoff is 160 - 60 = 100, and a call made at 100 is not older than that. Two calls count
    // against a maximum of two, so this one is refused.
    c.conn->now = 160;  // the first call is exactly 60 s old: it still counts
    EXPECT_FALSE(detail::_check_rate_limit(*c.conn, "f"));
    // The cutoff is now 100.001, which drops the call at 100 and leaves the one at 110. One slot
    // is free; the call that takes it fills the window again, so the next is refused.
    c.conn->now = 160.001;  // now it has left the window; the refusal did not count
    EXPECT_TRUE(detail::_check_rate_limit(*c.conn, "f"));
    EXPECT_FALSE(detail::_check_rate_limit(*c.conn, "f"));
}

TEST(DispatchRateLimit, MaxZeroRefusesEveryCall) {
    LogCapture logs;
    FakeConnection<ClockedProtocol> c;
    // With a maximum of zero the very first call is refused, when no time has been recorded for
    // the name yet.
    c.conn->_rate_limit_max_calls = 0;
    EXPECT_FALSE(detail::_check_rate_limit(*c.conn, "f"));
    EXPECT_EQ(logs.texts(rpc_log, spdlog::level::warn),
              std::vector<std::string>{"Rate limit exceeded for function f: 0 calls in 60s"});
}

// Bursts and pauses make a name's times grow, wrap round and shrink again, and the limit is
// raised and lowered on the way; every decision must be the one a plain list of the times
// within the window gives.
TEST(DispatchRateLimit, DecisionsMatchAPlainListThroughBurstsPausesAndLimitChanges) {
    FakeConnection<ClockedProtocol> c;
    std::deque<double> model;
    std::uint32_t seed = 12345;
    // A small generator with a fixed seed, so each run takes the same steps. The unsigned
    // arithmetic wraps by definition, and the shift drops the low bits, which vary least in this
    // kind of generator.
    auto next = [&seed](std::uint32_t n) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % n; };
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        // The limit changes every 2500 calls in the order 200, 350, 500 and then 200 again. The
        // drop from 500 to 200 can leave more times in the window than the new limit allows, and
        // calls must then be refused until enough of them have expired.
        if (i % 2500 == 0) c.conn->_rate_limit_max_calls = 200 + 150 * ((i / 2500) % 3);
        // About one step in 64 is a pause of 0 to 19.5 seconds; the others advance by at most 9
        // milliseconds. That makes bursts which fill the window and pauses which empty part of it.
        c.conn->now += next(64) == 0 ? 0.5 * next(40) : 0.001 * next(10);
        const double cutoff = c.conn->now - 60;
        while (!model.empty() && model.front() < cutoff) model.pop_front();
        // The model is trimmed first, strictly below the cutoff, and a time is added only for an
        // accepted call. Recording refusals as well would keep the window full for longer than the
        // limiter does.
        const bool expected = static_cast<std::int64_t>(model.size()) < c.conn->_rate_limit_max_calls;
        if (expected) model.push_back(c.conn->now);
        ASSERT_EQ(detail::_check_rate_limit(*c.conn, "f"), expected) << "call " << i;
        refused += !expected;
    }
    // Guards against a run in which the limit is hardly ever reached and the comparison proves
    // little.
    EXPECT_GT(refused, 1000);  // the limit was reached again and again
}

TEST(DispatchRateLimit, ExpiredNamesArePruned) {
    FakeConnection<ClockedProtocol> c;
    for (int i = 0; i < 1000; ++i) detail::_check_rate_limit(*c.conn, "name" + std::to_string(i));
    // One second past the window, so every time stored for the first thousand names has expired.
    // Without pruning the map would hold 2000 names; the loose bound of 1500 does not fix when the
    // clearing happens.
    c.conn->now += 61;
    for (int i = 0; i < 1000; ++i) detail::_check_rate_limit(*c.conn, "other" + std::to_string(i));
    EXPECT_LT(c.state()._rate_limit_calls.size(), 1500u);
}

// ---- login ------------------------------------------------------------------------------------

class FakeSession : public SessionServices {
public:
    // Atomic, so a test can flip the switches while another thread asks for the login state.
    std::atomic<bool> logged_in{false};
    std::atomic<bool> fail{false};
    bool isLoggedIn() override {
        // Stands for a session whose login state cannot be determined, as opposed to one that is
        // not logged in.
        if (fail) throw RuntimeError("storage is down");
        return logged_in;
    }
    bool isPermittedToPerform(const std::string&) override { return false; }
    void stop() override {}
};

TEST(DispatchLogin, RefusedWithoutSessionOrLoginAndCounted) {
    FakeConnection<ClockedProtocol> c;
    // The last argument makes the function require a login; the one before it is the request for a
    // worker process.
    c.conn->registerPythonFunctionForRPC("A.secret", test::plain_member([](const Value&) { return Value("s"); }), false, true);
    c.send_value(call("A.secret", Value::object(), 1));
    c.send_binary(detail::pack_msgpack(call("A.secret", Value::object(), 1)));
    auto m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    for (const auto& envelope : m)
        EXPECT_EQ(envelope.dump(), R"({"funcName":"A.secret","callId":1,"error":"Access denied! Login required."})");
    // Both refused calls have used up rate-limit slots, so calls without a login cannot be
    // repeated without bound.
    EXPECT_EQ(c.state()._rate_limit_calls["A.secret"].size(), 2u);

    auto session = std::make_shared<FakeSession>();
    // A session alone is not enough: until it reports a login, the answer is the same as with no
    // session at all.
    c.conn->set_session_context(session);
    c.send_value(call("A.secret", Value::object(), 2));
    m = c.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2]["error"], "Access denied! Login required.");

    session->logged_in = true;
    c.send_value(call("A.secret", Value::object(), 3));
    c.send_binary(detail::pack_msgpack(call("A.secret", Value::object(), 4)));
    m = c.wait_messages(5);
    ASSERT_EQ(m.size(), 5u);
    // Both calls return the same value, so these checks do not depend on which reply comes first.
    EXPECT_EQ(m[3]["return"], "s");
    EXPECT_EQ(m[4]["return"], "s");
}

TEST(DispatchLogin, FailingLoginCheckIsAnsweredAsUnexpectedError) {
    LogCapture logs;
    FakeConnection<> c;
    auto session = std::make_shared<FakeSession>();
    // The exception must not escape from the dispatcher or let the call through. It becomes an
    // error reply with the type and text of the exception, and the same text is logged; only the
    // start of that line is compared, so more may follow it.
    session->fail = true;
    c.conn->set_session_context(session);
    c.conn->registerPythonFunctionForRPC("A.secret", test::plain_member([](const Value&) { return Value("s"); }), false, true);
    c.send_value(call("A.secret", Value::object(), 1));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.secret","callId":1,"error":"RuntimeError: storage is down"})");
    auto errors = logs.texts(rpc_log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Unexpected error processing message: RuntimeError: storage is down", 0), 0u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(DispatchProcessPool, RefusesToForkOnceThreadsExist) {
    std::latch release(1);
    std::thread other([&] { release.wait(); });  // alive until the attempt is over
    EXPECT_THROW(start_worker_processes(1), RuntimeError);
    release.count_down();
    other.join();
    EXPECT_FALSE(worker_processes_running());
}

}  // namespace
}  // namespace corvane
