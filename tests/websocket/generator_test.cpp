/*
 * Drives a coroutine generator through its three ways of ending: run to the end, closed halfway,
 * and stopped by an exception.
 */
#include <corvane/generator.hpp>

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane {
namespace {

// Cleanup lives in the coroutine frame, so the shared counter rises once when a started frame is
// destroyed.
Generator<int> upto(int n, std::shared_ptr<int> cleanups) {
    struct Cleanup {
        std::shared_ptr<int> n;
        ~Cleanup() { ++*n; }
    } cleanup{std::move(cleanups)};
    for (int i = 0; i < n; ++i) co_yield i;
    // For n = -1 the loop yields nothing, so the first next() throws.
    if (n < 0) throw ValueError("negative");
}

TEST(Generator, YieldsLazilyRethrowsAndCleansUpOnClose) {
    auto cleanups = std::make_shared<int>(0);
    std::vector<int> seen;
    for (int x : upto(3, cleanups)) seen.push_back(x);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(*cleanups, 1);

    auto g = upto(100, cleanups);
    EXPECT_EQ(g.next(), 0);
    g.close();  // mid-way: the frame's destructors run
    EXPECT_EQ(*cleanups, 2);
    EXPECT_EQ(g.next(), std::nullopt);

    auto bad = upto(-1, cleanups);
    EXPECT_THROW(bad.next(), ValueError);
    EXPECT_EQ(bad.next(), std::nullopt);
}

}  // namespace
}  // namespace corvane
