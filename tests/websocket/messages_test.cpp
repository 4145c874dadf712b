/*
 * Checks the exact MessagePack bytes of the messages sent to a client: replies, errors, stream
 * messages and client calls. Small helpers build the expected bytes one element at a time, and
 * each result is compared with them as hex text. Some builders return packed bytes directly, while
 * others return a Value that goes through pack_msgpack first, so both routes are held to the same
 * standard. A second test covers how a reply name is formed from a function name and its
 * attachment.
 */
#include "websocket/messages.hpp"

#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

// Expected MessagePack bytes, spelled element by element so a failure shows which key is off.
std::string fixmap(unsigned n) { return std::string(1, static_cast<char>(0x80 | n)); }
// The length sits in the low five bits of the header, so this works for at most 31 bytes. A text
// of 32 bytes would get the header 0xa0, which announces an empty text.
std::string str(const std::string& s) { return std::string(1, static_cast<char>(0xa0 | s.size())) + s; }
std::string nil() { return "\xc0"; }
std::string yes() { return "\xc3"; }
std::string no() { return "\xc2"; }
// Valid for 0 to 127, where the number is its own encoding. The byte for 128 would be 0x80, the
// header of an empty map.
std::string fixint(unsigned n) { return std::string(1, static_cast<char>(n)); }

// Turns bytes into spaced hex digits so that a mismatch can be read in the test output. The loop
// variable is unsigned because a signed char such as 0xc0 would be negative and give an index
// outside digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15], ' '};
    return out;
}

// The packed bytes are produced while the table is being built, so a builder that throws ends the
// test before any case is compared.
struct LayoutCase {
    const char* name;
    std::string packed;
    std::string expected;
};

// The order of the keys is part of what is compared, as is the count in the map header. A known
// total of 40 is written after stream_index. When the row turns out to be the last of three, the
// total becomes 3: it stays in that place if the row already carried one, and otherwise goes
// behind streaming. Both last rows have eight entries.
TEST(Messages, EveryOutgoingLayoutIsPackedByteExact) {
    // Ten characters, which keeps the id within the short text form that str() can write.
    const std::string sid = "abcdefghij";
    const std::vector<LayoutCase> cases = {
        {"reply with attachment", packed_reply_message(reply_name("A.f", "x"), 7, 3),
         fixmap(3) + str("funcName") + str("A.f_x") + str("callId") + fixint(7) + str("return") + fixint(3)},
        {"reply to a call without callId", packed_reply_message("A.f", nullptr, 3),
         fixmap(3) + str("funcName") + str("A.f") + str("callId") + nil() + str("return") + fixint(3)},
        {"protocol error envelope", pack_msgpack(error_message("A.f", 7, "ValueError: bad")),
         fixmap(3) + str("funcName") + str("A.f") + str("callId") + fixint(7) + str("error") +
             str("ValueError: bad")},
        {"protocol error envelope without a name", pack_msgpack(error_message(nullptr, nullptr, "oops")),
         fixmap(3) + str("funcName") + nil() + str("callId") + nil() + str("error") + str("oops")},
        {"function failure envelope", pack_msgpack(worker_error_message("A.f", 7, "boom", "")),
         fixmap(4) + str("funcName") + str("A.f") + str("callId") + fixint(7) + str("error") + str("boom") +
             str("traceback") + str("")},
        {"stream start", pack_msgpack(stream_start_message("S.gen_x", 5, stream_marker, sid)),
         fixmap(5) + str("funcName") + str("S.gen_x") + str("callId") + fixint(5) + str("return") +
             str("@#$+Stream_#@$") + str("stream_id") + str(sid) + str("streaming") + str("start")},
        {"stream row", packed_stream_row("S.gen", 5, "a", 0, std::nullopt, sid),
         fixmap(6) + str("funcName") + str("S.gen") + str("callId") + fixint(5) + str("stream_item") + str("a") +
             str("stream_index") + fixint(0) + str("stream_id") + str(sid) + str("streaming") + str("row")},
        {"stream row with total", packed_stream_row("S.gen", 5, "a", 1, Value(40), sid),
         fixmap(7) + str("funcName") + str("S.gen") + str("callId") + fixint(5) + str("stream_item") + str("a") +
             str("stream_index") + fixint(1) + str("stream_total") + fixint(40) + str("stream_id") + str(sid) +
             str("streaming") + str("row")},
        {"last row of a three-item stream", packed_stream_row("S.gen", 5, "c", 2, std::nullopt, sid, 3),
         fixmap(8) + str("funcName") + str("S.gen") + str("callId") + fixint(5) + str("stream_item") + str("c") +
             str("stream_index") + fixint(2) + str("stream_id") + str(sid) + str("streaming") + str("row") +
             str("stream_total") + fixint(3) + str("stream_last_message") + yes()},
        {"last row that carried a total keeps its position", packed_stream_row("S.gen", 5, "c", 2, Value(40), sid, 3),
         fixmap(8) + str("funcName") + str("S.gen") + str("callId") + fixint(5) + str("stream_item") + str("c") +
             str("stream_index") + fixint(2) + str("stream_total") + fixint(3) + str("stream_id") + str(sid) +
             str("streaming") + str("row") + str("stream_last_message") + yes()},
        {"normal stream end", pack_msgpack(stream_end_message("S.gen", 5, false, false, sid)),
         fixmap(6) + str("funcName") + str("S.gen") + str("callId") + fixint(5) + str("stream_complete") + yes() +
             str("stream_empty") + no() + str("stream_id") + str(sid) + str("streaming") + str("end")},
        {"cancelled stream end", pack_msgpack(stream_end_message("S.gen", nullptr, true, true, sid)),
         fixmap(7) + str("funcName") + str("S.gen") + str("callId") + nil() + str("stream_complete") + yes() +
             str("stream_empty") + yes() + str("stream_cancelled") + yes() + str("stream_id") + str(sid) +
             str("streaming") + str("end")},
        {"client call", pack_msgpack(client_call_message("onTick", Value{{"tick", 1}})),
         fixmap(2) + str("funcName") + str("onTick") + str("args") + fixmap(1) + str("tick") + fixint(1)},
        {"client call expecting an answer", pack_msgpack(client_call_message("ask", "s1", Value{{"q", 1}})),
         fixmap(3) + str("funcName") + str("ask") + str("session_id") + str("s1") + str("args") + fixmap(1) +
             str("q") + fixint(1)},
    };
    // The trace adds the name of the layout to a failure, since the hex text alone does not tell
    // which message it belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.packed), hex(c.expected));
    }
}

// Null means no attachment and leaves the name alone, whereas an empty text still adds the
// underscore. A number or an array is refused with TypeError instead of being turned into text.
TEST(Messages, ReplyNameJoinsTextAttachmentsOnly) {
    EXPECT_EQ(reply_name("A.f", nullptr), "A.f");
    EXPECT_EQ(reply_name("A.f", ""), "A.f_");
    EXPECT_EQ(reply_name("A.f", "x"), "A.f_x");
    EXPECT_THROW(reply_name("A.f", 3), TypeError);
    EXPECT_THROW(reply_name("A.f", Value::array()), TypeError);
}

}  // namespace
}  // namespace corvane::detail
