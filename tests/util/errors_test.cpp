/*
 * Checks the error types and the two functions that turn a caught exception into text. describe
 * gives one "Kind: message" line, and traceback_text adds the stack and any nested cause where the
 * exception carries them. Both are given exception_ptr values, so the tests cover the project's
 * own errors, standard exceptions and thrown values that are no exception at all. The small
 * throwing helpers supply real throw sites and a real cause.
 */
#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Without a newline rfind gives npos, and npos + 1 wraps to 0, so a one-line text comes back
// whole.
std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// Lets the JSON library raise its own parse error, on an object that is never closed. The null
// return is reached just when parsing does not throw.
std::exception_ptr parse_failure() {
    try {
        const Value v = Value::parse("{");
        (void)v;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Some standard exceptions are renamed, such as std::out_of_range to IndexError;
// std::runtime_error keeps its C++ name. An int carries no message, so it gets a fixed one.
TEST(Errors, DescribeGivesKindAndMessage) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(Error("general")), "Exception: general"},
        {std::make_exception_ptr(ValueError("bad value")), "ValueError: bad value"},
        {std::make_exception_ptr(TypeError("bad type")), "TypeError: bad type"},
        {std::make_exception_ptr(LookupError("no user")), "LookupError: no user"},
        {std::make_exception_ptr(KeyError("'k'")), "KeyError: 'k'"},
        {std::make_exception_ptr(RuntimeError("no pool")), "RuntimeError: no pool"},
        {std::make_exception_ptr(Disconnected("closed")), "Disconnected: closed"},
        {std::make_exception_ptr(MsgpackDecodeError("x")), "MsgpackDecodeError: x"},
        {std::make_exception_ptr(std::invalid_argument("arg")), "ValueError: arg"},
        {std::make_exception_ptr(std::out_of_range("idx")), "IndexError: idx"},
        {std::make_exception_ptr(std::runtime_error("plain")), "std::runtime_error: plain"},
        {std::make_exception_ptr(42), "Exception: unknown exception"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);

    const std::string parse = describe(parse_failure());
    // Just the start is compared, as the rest is the JSON library's wording.
    EXPECT_EQ(parse.rfind("JSONDecodeError: [json.exception.parse_error.101]", 0), 0u) << parse;
}

// EXPECT_THROW also accepts types derived from the one named, so each line proves that a handler
// for the base catches the derived kind.
TEST(Errors, KindsFormAHierarchy) {
    EXPECT_THROW(throw KeyError("k"), LookupError);
    EXPECT_THROW(throw UnicodeDecodeError("u"), DecodeError);
    EXPECT_THROW(throw JSONDecodeError("j"), ValueError);
    EXPECT_THROW(throw Disconnected("d"), Error);
    EXPECT_THROW(throw RPCWorkerError("f", "e", "t"), Error);
}

TEST(Errors, RPCWorkerErrorCarriesItsFourFields) {
    const RPCWorkerError e("Calc.add", "ValueError: bad", "trace text", 7);
    EXPECT_EQ(e.func_name, "Calc.add");
    EXPECT_EQ(e.error_text, "ValueError: bad");
    EXPECT_EQ(e.traceback_text, "trace text");
    EXPECT_EQ(e.call_id, 7);
    EXPECT_STREQ(e.what(), "ValueError: bad");
    // Without a call id the field is null, which keeps it apart from a real id such as 7.
    EXPECT_TRUE(RPCWorkerError("f", "e", "t").call_id.is_null());
}

[[noreturn]] void fail_inside() { throw ValueError("inner problem"); }

[[noreturn]] void fail_outside() {
    try {
        fail_inside();
    } catch (...) {
        // Must run inside the handler: throw_with_nested attaches the exception being handled,
        // which becomes the cause in the traceback.
        std::throw_with_nested(RuntimeError("outer problem"));
    }
}

TEST(Errors, TracebackShowsTheCauseFirstAndEndsWithKindAndMessage) {
    try {
        fail_outside();
    } catch (const std::exception& e) {
        const std::string trace = traceback_text(e);
        EXPECT_EQ(last_line(trace), "RuntimeError: outer problem") << trace;
        const auto inner = trace.find("ValueError: inner problem");
        const auto cause = trace.find("The above exception was the direct cause of the following exception:");
        ASSERT_NE(inner, std::string::npos) << trace;
        ASSERT_NE(cause, std::string::npos) << trace;
        // The cause is printed above the sentence that links it to the outer error.
        EXPECT_LT(inner, cause);
        EXPECT_NE(trace.find("Stack (most recent call last):"), std::string::npos) << trace;
        // The exception_ptr form must give the same text; current_exception still refers to this
        // error while its handler runs.
        EXPECT_EQ(traceback_text(std::current_exception()), trace);
    }
    // A standard exception thrown without a stack or a cause is reduced to its kind and message.
    EXPECT_EQ(traceback_text(std::make_exception_ptr(std::logic_error("plain"))), "std::logic_error: plain");
}

TEST(Errors, ErrorsRememberWhereTheyWereThrown) {
    try {
        fail_inside();
    } catch (const Error& e) {
        // Checked for presence alone, since the frames in a stack text vary with the build.
        EXPECT_FALSE(e.stack_text().empty());
    }
}

}  // namespace
}  // namespace corvane
