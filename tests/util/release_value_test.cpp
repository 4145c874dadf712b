#include <corvane/impl/release_value.hpp>

#include <gtest/gtest.h>

namespace corvane::detail {
namespace {

TEST(ReleaseValue, EmptiesWhatItReachesAndLeavesDeeperLevelsToTheDestructor) {
    Value message = {{"funcName", "Showcase.echo"}, {"args", {{"value", {1, "two", {{"three", 3}}}}}}, {"callId", 7}};
    release_value(message);
    EXPECT_TRUE(message.is_object());
    EXPECT_TRUE(message.empty());

    // Far deeper than the limit: released level by level down to it, the rest freed by the
    // value's own destructor, and no recursion that deep.
    Value deep = Value::array();
    for (int i = 0; i < 100000; ++i) deep = Value::array({std::move(deep), i});
    release_value(deep);
    EXPECT_TRUE(deep.empty());
}

}  // namespace
}  // namespace corvane::detail
