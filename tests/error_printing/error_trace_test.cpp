/*
 * Checks the record that printExceptionWithStackTrace writes about the exception being handled.
 * Each test installs a LogCapture, raises or omits an exception, and inspects the captured text.
 * The function takes no argument, so what it reports depends on the handler it is called from.
 */
#include <corvane/error_trace.hpp>

#include "support/log_capture.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using test::LogCapture;
using spdlog::level::level_enum;

constexpr const char* trace_logger = "corvane.error_printing.ErrorTrace";

// The last line of the trace text that follows "Traceback: ".
std::string last_line(const std::string& text) {
    const auto start = text.find("\nTraceback: ");
    if (start == std::string::npos) return "(no traceback)";
    // 12 is the length of the marker searched for above, counting its newline and trailing space.
    const std::string trace = text.substr(start + 12);
    // For a trace of one line rfind gives npos, and adding 1 wraps to 0, so the whole trace is
    // returned.
    return trace.substr(trace.rfind('\n') + 1);
}

TEST(ErrorTrace, LogsTheHandledExceptionAsOneErrorRecord) {
    LogCapture capture;
    try {
        throw ValueError("bad amount");
    } catch (...) {
        printExceptionWithStackTrace();
    }
    ASSERT_EQ(capture.records().size(), 1u);
    const auto texts = capture.texts(trace_logger, level_enum::err);
    ASSERT_EQ(texts.size(), 1u);
    const std::string& text = texts[0];
    EXPECT_EQ(text.rfind("Exception: (", 0), 0u) << text;
    // A missing message would give npos and fail the comparison, so this checks its presence as
    // well as its place.
    EXPECT_LT(text.find("ValueError: bad amount"), text.find("\nTraceback: ")) << text;  // in the triple
    EXPECT_EQ(last_line(text), "ValueError: bad amount") << text;
}

TEST(ErrorTrace, NestedHandlerReportsTheInnermostException) {
    LogCapture capture;
    try {
        throw ValueError("outer");
    } catch (...) {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            printExceptionWithStackTrace();
        }
        // The inner handler has ended, so the outer exception is the current one again.
        printExceptionWithStackTrace();
    }
    const auto texts = capture.texts(trace_logger, level_enum::err);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(last_line(texts[0]), "std::runtime_error: inner");
    EXPECT_EQ(last_line(texts[1]), "ValueError: outer");
}

TEST(ErrorTrace, OutsideAHandlerStillLogsOneRecord) {
    LogCapture capture;
    printExceptionWithStackTrace();
    const auto texts = capture.texts(trace_logger, level_enum::err);
    ASSERT_EQ(texts.size(), 1u);
    // With nothing being handled, the triple holds None three times and the traceback label is
    // still written.
    EXPECT_EQ(texts[0].rfind("Exception: (None, None, None)\nTraceback: ", 0), 0u) << texts[0];
}

TEST(ErrorTrace, LevelAboveErrorWritesNothingAndThrowsNothing) {
    // The record is written at error level, which is below critical, so it is dropped.
    LogCapture capture(level_enum::critical);
    try {
        throw TypeError("quiet");
    } catch (...) {
        EXPECT_NO_THROW(printExceptionWithStackTrace());
    }
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace corvane
