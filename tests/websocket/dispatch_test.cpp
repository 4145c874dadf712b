#include "websocket/dispatch.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

std::shared_ptr<RpcFunction> plain(std::function<Value(const Value&)> fn, std::vector<std::string> names = {"self"}) {
    auto f = RpcFunction::plain(std::move(names), [fn](const Value&, const Value& args) { return CallResult(fn(args)); });
    f->is_bound_method = true;
    return f;
}

TEST(Listing, FreshConnectionListsOnlyTheTwoListingCalls) {
    FakeConnection<> c;
    c.send_value(call("getPythonFunctionLibrary", Value::object(), 3));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(),
              R"({"funcName":"getPythonFunctionLibrary","callId":3,"return":{"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"]}})");
}

TEST(Dispatch, UnregisteredNameAnswersDefaultText) {
    FakeConnection<> c;
    c.send_value(call("Nope.f"));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["return"], "Python function Not Implemented!");
}

TEST(Dispatch, PlainCallRepliesFromThePool) {
    FakeConnection<> c;
    std::atomic<bool> on_worker{false};
    auto loop_thread = std::this_thread::get_id();
    c.conn->registerPythonFunctionForRPC("A.add", plain([&](const Value& a) {
                                             on_worker = std::this_thread::get_id() != loop_thread;
                                             return Value(a["a"].get<int>() + a["b"].get<int>());
                                         }, {"self", "a", "b"}));
    c.send_value(call("A.add", {{"a", 2}, {"b", 3}}, 7));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].dump(), R"({"funcName":"A.add","callId":7,"return":5})");
    EXPECT_TRUE(on_worker);
}

}  // namespace
}  // namespace corvane
