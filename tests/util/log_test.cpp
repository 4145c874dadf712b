/*
 * Checks that loggers fetched by name write to shared sinks, obey one common level and build their
 * text only when it will be written. Each test puts a LogCapture in place, logs through one or
 * more loggers and reads the captured records back. The level and the sinks are shared by all of
 * these loggers, so a capture's scope decides what a test sees.
 */
#include <corvane/log.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace {

// Formatting this type is counted, to show when a log line's text is built.
struct Counted {
    // Shared by all instances, so a test must reset it before it counts.
    static inline int formatted = 0;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    // Counts the call, then lets the inherited string_view formatter write the fixed word.
    auto format(const Counted&, fmt::format_context& ctx) const {
        ++Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace corvane {
namespace {

using test::LogCapture;
using spdlog::level::level_enum;

TEST(Log, LoggersByNameShareTheSinks) {
    auto a = log::get("corvane.websocket.rpc");
    EXPECT_EQ(log::get("corvane.websocket.rpc"), a);
    EXPECT_EQ(a->name(), "corvane.websocket.rpc");
    EXPECT_EQ(log::root()->name(), "root");

    // Installed after the first logger was made and before the last one, so both orders must reach
    // the sink.
    LogCapture capture;
    a->info("one {}", 1);
    log::get("corvane.session.Email")->warn("two");
    log::root()->error("three");
    auto late = log::get("corvane.made.after.the.sink");
    late->debug("four");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].logger, "corvane.websocket.rpc");
    EXPECT_EQ(records[0].text, "one 1");
    EXPECT_EQ(records[1].level, level_enum::warn);
    EXPECT_EQ(records[2].logger, "root");
    EXPECT_EQ(records[3].logger, "corvane.made.after.the.sink");
}

TEST(Log, LevelsFilterEveryLogger) {
    LogCapture capture(level_enum::warn);
    auto logger = log::get("corvane.test.levels");
    logger->debug("d");
    logger->info("i");
    logger->warn("w");
    logger->error("e");
    EXPECT_EQ(capture.texts("corvane.test.levels", level_enum::warn), std::vector<std::string>{"w"});
    EXPECT_EQ(capture.texts("corvane.test.levels", level_enum::err), std::vector<std::string>{"e"});
    EXPECT_EQ(capture.records().size(), 2u);

    // Raised while the capture is still in place, so the count staying at 2 shows the warning was
    // dropped by the new level.
    log::set_level(level_enum::err);
    log::get("corvane.test.levels.new")->warn("not written");  // a new logger takes the level too
    EXPECT_EQ(capture.records().size(), 2u);
}

TEST(Log, DebugTextIsBuiltOnlyWhenEnabled) {
    auto logger = log::get("corvane.test.lazy");
    {
        // The inner scope ends this capture before the one at debug level is created.
        LogCapture capture(level_enum::info);
        Counted::formatted = 0;
        logger->debug("value {}", Counted{});
        EXPECT_EQ(Counted::formatted, 0);
        EXPECT_TRUE(capture.records().empty());
    }
    LogCapture capture(level_enum::debug);
    logger->debug("value {}", Counted{});
    EXPECT_EQ(Counted::formatted, 1);
    EXPECT_EQ(capture.texts("corvane.test.lazy", level_enum::debug), std::vector<std::string>{"value counted"});
}

TEST(Log, RemovedDefaultSinkWritesNothingToStandardError) {
    // The test support removes the standard-error sink at start; removing it again is harmless.
    log::remove_default_sink();
    auto logger = log::get("corvane.test.stderr");
    testing::internal::CaptureStderr();
    logger->error("not shown");
    // Pushes out buffered output before the captured text is read, so a late write cannot be
    // missed.
    logger->flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corvane
