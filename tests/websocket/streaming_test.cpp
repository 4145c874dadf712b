/*
 * Runs streamed RPC results through a fake connection and compares the messages that come out with
 * the expected ones. A test registers a function that returns a generator, sends a call for it,
 * and turns the loop until the awaited messages or state appear. On the way out, a stream is a
 * start message carrying the marker, then rows, then an end unless the stream is cut short.
 * Several tests act from inside the generator body, because the moment an item is asked for is a
 * fixed point in the stream's progress. The last test calls detail::prepare_stream directly,
 * without a connection.
 */
#include "websocket/streaming.hpp"

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"

#include <corvane/result.hpp>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <variant>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;
using namespace std::chrono_literals;

// Sets a flag when the generator frame that holds it is destroyed: the source was closed.
struct CloseFlag {
    // Shared with the test, so the flag can still be read after the generator frame is gone. Null
    // when the test does not look at it.
    std::shared_ptr<bool> closed;
    ~CloseFlag() {
        if (closed) *closed = true;
    }
};

// Registers `S.f` as an asynchronous function returning whatever `make` builds, so the stream
// runs inside the handling of the call's own message.
template <class Make>
void register_stream(WebSocketRPCServerProtocol& conn, Make make) {
    // The handler keeps its own copy of `make` and runs it once per call, so each call gets a
    // fresh generator. Whatever `make` captures by reference has to live as long as calls can
    // arrive.
    auto fn = RpcFunction::coroutine({"self"}, [make](Value, Value) -> Task<CallResult> { co_return to_result(make()); });
    fn->is_bound_method = true;
    conn.registerPythonFunctionForRPC("S.f", fn);
}

// Both parameters are taken by value because they move into the coroutine frame; references to the
// caller's temporaries would dangle after the first suspension. The flag object is built when the
// body first runs, so `closed` is set only for a source that was asked for at least one item.
Generator<Value> items(std::vector<Value> xs, std::shared_ptr<bool> closed = nullptr) {
    CloseFlag flag{std::move(closed)};
    for (auto& x : xs) co_yield x;
}

// The messages with their stream id replaced by "ID", as compact JSON.
std::vector<std::string> dumps(const std::vector<Value>& ms) {
    // Works on copies, since the id is overwritten. Messages without a string id, such as an error
    // envelope, pass through unchanged. The result is compared as text, so the order of the keys
    // is checked along with their values.
    std::vector<std::string> out;
    for (auto m : ms) {
        if (m.contains("stream_id") && m["stream_id"].is_string()) m["stream_id"] = "ID";
        out.push_back(m.dump());
    }
    return out;
}

// Looks at the last message only. An empty list gives false, and the "" default covers messages
// that have no "streaming" key.
bool has_end(const std::vector<Value>& ms) { return !ms.empty() && ms.back().value("streaming", "") == "end"; }

// The stream holds each item back until it knows whether another follows, because the last row has
// to carry stream_total and stream_last_message. A row therefore leaves when the item after it has
// been taken, or when the source ends.
TEST(Streaming, RowsLeaveOneBehindTheSource) {
    FakeConnection<> c;
    std::vector<std::size_t> sent_before;  // frames sent when the source is asked for a, b, c, the end
    auto transport = c.transport;
    register_stream(*c.conn, [&sent_before, transport] {
        // The generator lambda captures nothing and gets everything as parameters. A coroutine
        // reaches captures through the lambda object, which is a temporary here and gone before
        // the body runs, whereas parameters are kept in the frame.
        return [](std::vector<std::size_t>& seen, std::shared_ptr<test::FakeTransport> t) -> Generator<std::string> {
            for (const char* x : {"a", "b", "c"}) {
                seen.push_back(t->frames.size());
                co_yield x;
            }
            seen.push_back(t->frames.size());
        }(sent_before, transport);
    });
    // The call id 9 comes back as "callId" in every message of the stream.
    c.send_value(call("S.f", Value::object(), 9));
    auto m = c.wait_messages(5);
    // Start only, start only (a and b taken back to back), row a, row b.
    EXPECT_EQ(sent_before, (std::vector<std::size_t>{1, 1, 2, 3}));
    EXPECT_EQ(dumps(m), (std::vector<std::string>{
                            R"({"funcName":"S.f","callId":9,"return":"@#$+Stream_#@$","stream_id":"ID","streaming":"start"})",
                            R"({"funcName":"S.f","callId":9,"stream_item":"a","stream_index":0,"stream_id":"ID","streaming":"row"})",
                            R"({"funcName":"S.f","callId":9,"stream_item":"b","stream_index":1,"stream_id":"ID","streaming":"row"})",
                            R"({"funcName":"S.f","callId":9,"stream_item":"c","stream_index":2,"stream_id":"ID","streaming":"row","stream_total":3,"stream_last_message":true})",
                            R"({"funcName":"S.f","callId":9,"stream_complete":true,"stream_empty":false,"stream_id":"ID","streaming":"end"})"}));
    // dumps() hides the id, so its length and its being the same from start to end are checked on
    // the raw messages.
    EXPECT_EQ(m[0]["stream_id"].get<std::string>().size(), 10u);
    EXPECT_EQ(m[0]["stream_id"], m[4]["stream_id"]);
}

TEST(Streaming, ZeroOneAndThreeItems) {
    struct Case {
        std::vector<Value> items;
        // The messages expected behind the start, which is the same in each case and is skipped in
        // the comparison.
        std::vector<std::string> after_start;
    };
    // With no items there is no row to mark as last, so only the end's stream_empty tells the
    // browser. A single item is first and last row at once. The null in the third case is an
    // ordinary item: it gets a row and does not count as the end of the source.
    const Case cases[] = {
        {{}, {R"({"funcName":"S.f","callId":1,"stream_complete":true,"stream_empty":true,"stream_id":"ID","streaming":"end"})"}},
        {{7},
         {R"({"funcName":"S.f","callId":1,"stream_item":7,"stream_index":0,"stream_id":"ID","streaming":"row","stream_total":1,"stream_last_message":true})",
          R"({"funcName":"S.f","callId":1,"stream_complete":true,"stream_empty":false,"stream_id":"ID","streaming":"end"})"}},
        {{1, "x", nullptr},
         {R"({"funcName":"S.f","callId":1,"stream_item":1,"stream_index":0,"stream_id":"ID","streaming":"row"})",
          R"({"funcName":"S.f","callId":1,"stream_item":"x","stream_index":1,"stream_id":"ID","streaming":"row"})",
          R"({"funcName":"S.f","callId":1,"stream_item":null,"stream_index":2,"stream_id":"ID","streaming":"row","stream_total":3,"stream_last_message":true})",
          R"({"funcName":"S.f","callId":1,"stream_complete":true,"stream_empty":false,"stream_id":"ID","streaming":"end"})"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.items.size());
        FakeConnection<> c;
        auto closed = std::make_shared<bool>(false);
        register_stream(*c.conn, [&] { return items(k.items, closed); });
        c.send_value(call("S.f"));
        auto m = c.wait_messages(k.after_start.size() + 1);
        auto d = dumps(m);
        // Guards the begin() + 1 below, which is undefined on an empty vector.
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(std::vector<std::string>(d.begin() + 1, d.end()), k.after_start);
        // Read without turning the loop again after the wait, so the source has to be closed by
        // the time the end message is seen.
        EXPECT_TRUE(*closed);
        // The stream's task leaves the set as it unwinds, just after its last send.
        c.run_until([&] { return c.state()._streaming_tasks.size() == 0; });
        EXPECT_EQ(c.state()._streaming_tasks.size(), 0u);
    }
}

TEST(Streaming, PairItemsCarryTheirTotalAndTheLastRowTheRowCount) {
    FakeConnection<> c;
    register_stream(*c.conn, [] {
        // The second member of a pair is the total the source announces, not part of the item: "x"
        // alone becomes stream_item.
        return []() -> Generator<std::pair<std::string, int>> {
            co_yield {"x", 10};
            co_yield {"y", 10};
        }();
    });
    c.send_value(call("S.f"));
    auto m = dumps(c.wait_messages(4));
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], R"({"funcName":"S.f","callId":1,"stream_item":"x","stream_index":0,"stream_total":10,"stream_id":"ID","streaming":"row"})");
    // The source announced 10 but gave two items, so the last row reports 2. The count replaces
    // the announced total in place, which is why stream_total stays ahead of stream_id here, while
    // a plain item gets it appended after "streaming".
    EXPECT_EQ(m[2], R"({"funcName":"S.f","callId":1,"stream_item":"y","stream_index":1,"stream_total":2,"stream_id":"ID","streaming":"row","stream_last_message":true})");
}

TEST(Streaming, AsyncGeneratorItemsAreAwaitedOnTheLoop) {
    FakeConnection<> c;
    register_stream(*c.conn, [] {
        return []() -> AsyncGenerator<std::tuple<int, int>> {
            // The timer runs on the executor that drives the stream, so the wait suspends the
            // generator and leaves the loop free. A blocking sleep would pass without showing that
            // items are awaited.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < 2; ++i) {
                timer.expires_after(1ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
                co_yield {i, 5};
            }
        }();
    });
    c.send_value(call("S.f"));
    auto m = dumps(c.wait_messages(4));
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], R"({"funcName":"S.f","callId":1,"stream_item":0,"stream_index":0,"stream_total":5,"stream_id":"ID","streaming":"row"})");
    EXPECT_EQ(m[3], R"({"funcName":"S.f","callId":1,"stream_complete":true,"stream_empty":false,"stream_id":"ID","streaming":"end"})");
}

TEST(Streaming, StreamInAMapOrAListLeavesTheMarkerInItsPlace) {
    using Cell = std::variant<int, Generator<Value>>;
    struct Case {
        // A factory, so that the generator is built while the call is being handled. It returns a
        // finished CallResult, which register_stream passes through to_result once more; the
        // stream has to survive that.
        std::function<CallResult()> make;
        std::string start_return;
    };
    const Case cases[] = {
        {[] {
             std::map<std::string, Cell> m;
             m.emplace("count", 1);
             m.emplace("rows", items({"r"}));
             return to_result(std::move(m));
         },
         R"({"count":1,"rows":"@#$+Stream_#@$"})"},
        {[] {
             // A sorted map would put "rows" first, so these two keys show whether the order is
             // kept; "count" and "rows" above could not.
             OrderedMap<Cell> m;  // keeps its insertion order: "total" before "rows"
             m.emplace("total", 1);
             m.emplace("rows", items({"r"}));
             return to_result(std::move(m));
         },
         R"({"total":1,"rows":"@#$+Stream_#@$"})"},
        {[] {
             std::vector<Cell> v;
             v.emplace_back(1);
             v.emplace_back(items({"r"}));
             return to_result(std::move(v));
         },
         R"([1,"@#$+Stream_#@$"])"},
    };
    for (const auto& k : cases) {
        FakeConnection<> c;
        register_stream(*c.conn, k.make);
        c.send_value(call("S.f"));
        auto m = c.wait_messages(3);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[0]["return"].dump(), k.start_return);
        EXPECT_EQ(m[1]["stream_item"], "r");
        EXPECT_EQ(m[2]["streaming"], "end");
    }
}

// Item 1 leaves as row 0 when item 2 has been taken. The cancel is sent while the third item is
// being asked for, so item 2 is still held back and is dropped: the messages are the start, one
// row and the end.
TEST(Streaming, CancelByCallIdOrStreamIdStopsTheStream) {
    for (const bool by_stream_id : {false, true}) {
        SCOPED_TRACE(by_stream_id);
        test::LogCapture logs;
        FakeConnection<> c;
        auto closed = std::make_shared<bool>(false);
        register_stream(*c.conn, [&] {
            return [](FakeConnection<>& c, bool by_stream_id, std::shared_ptr<bool> closed) -> Generator<int> {
                CloseFlag flag{closed};
                co_yield 1;
                co_yield 2;
                // Row 1 has gone out; the browser cancels before the third item is taken.
                Value cancel = {{"stream_cancel", true}};
                // The browser learns the stream id from the start message, which is the first one
                // sent. Only one of the two keys is set in each round, so each is shown to be
                // enough.
                if (by_stream_id) cancel["stream_id"] = c.messages().at(0)["stream_id"];
                else cancel["callId"] = 4;
                c.send_value(cancel);
                // The source never ends by itself, so an end message can only come from the
                // cancel.
                for (int i = 3;; ++i) co_yield i;
            }(c, by_stream_id, closed);
        });
        c.send_value(call("S.f", Value::object(), 4));
        c.run_until([&] { return has_end(c.messages()); });
        auto m = dumps(c.messages());
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[1], R"({"funcName":"S.f","callId":4,"stream_item":1,"stream_index":0,"stream_id":"ID","streaming":"row"})");
        EXPECT_EQ(m[2], R"({"funcName":"S.f","callId":4,"stream_complete":true,"stream_empty":false,"stream_cancelled":true,"stream_id":"ID","streaming":"end"})");
        const std::string id = c.messages()[0]["stream_id"];
        auto info = logs.texts("corvane.websocket.rpc", spdlog::level::info);
        ASSERT_EQ(info.size(), 2u);
        // The log says 2 although one row went out: the count includes item 2, which was taken but
        // not sent.
        EXPECT_EQ(info[1], "Stream " + id + " (S.f) cancelled after 2 row(s)");
        EXPECT_TRUE(*closed);
        // A cancel that has been acted on is removed. Left behind, it would stop a later stream
        // under the same call id.
        EXPECT_TRUE(c.state()._cancelled_streams.empty());
    }
}

TEST(Streaming, CancelArrivingWhileTheCallsOwnMessageRunsTakesEffect) {
    FakeConnection<> c;
    // The pause between rows gives the loop time to take in a cancel sent from outside the
    // generator, and keeps the endless source from flooding the test.
    c.conn->stream_delay_ms = 5;
    register_stream(*c.conn, [] {
        return []() -> Generator<int> {
            for (int i = 0;; ++i) co_yield i;
        }();
    });
    c.send_value(call("S.f", Value::object(), "c1"));
    c.wait_messages(3);
    c.send_text(R"({"stream_cancel": true, "callId": "c1"})");
    c.run_until([&] { return has_end(c.messages()); });
    auto m = c.messages();
    ASSERT_TRUE(has_end(m));
    EXPECT_EQ(m.back()["stream_cancelled"], true);
    // Skips the start and the end; message i is row i - 1, so the rows before the cancel have no
    // gap. Written as i + 1 < size so the unsigned arithmetic cannot wrap.
    for (std::size_t i = 1; i + 1 < m.size(); ++i) EXPECT_EQ(m[i]["stream_index"], i - 1);
}

TEST(Streaming, FailedSendEndsTheStreamWithoutAnEndAndKeepsTheIds) {
    test::LogCapture logs;
    FakeConnection<> c;
    auto closed = std::make_shared<bool>(false);
    register_stream(*c.conn, [&] {
        return [](FakeConnection<>& c, std::shared_ptr<bool> closed) -> Generator<int> {
            CloseFlag flag{closed};
            co_yield 0;
            co_yield 1;
            co_yield 2;
            // A cancel that comes after the last item is taken does not stop the stream;
            // the last row's send then fails.
            c.state()._cancelled_streams.insert(detail::cancel_key(Value(3)));
            c.transport->fail_sends = true;
        }(c, closed);
    });
    c.send_value(call("S.f", Value::object(), 3));
    // No end message will come, so the test waits for the source to close. The short run after it
    // gives a stray message the chance to show up.
    c.run_until([&] { return *closed; });
    c.run_for(0.05);
    auto m = c.messages();
    ASSERT_EQ(m.size(), 3u);  // start, rows 0 and 1
    EXPECT_EQ(m[2]["stream_index"], 1);
    // The ids are cleared when a stream finishes or is cancelled, but not when a send fails, so
    // the cancel inserted above is still there.
    EXPECT_TRUE(c.state()._cancelled_streams.contains(detail::cancel_key(Value(3))));
    EXPECT_EQ(logs.texts("corvane.websocket.rpc", spdlog::level::debug).back(), "send_stream error: send failed");
}

// A cancel that comes after a stream's last item has been taken neither stops that stream nor
// outlives it: the next stream under the same call id runs to its end.
TEST(Streaming, ACancelAfterTheLastItemEndsWithItsStream) {
    FakeConnection<> c;
    int streams = 0;
    register_stream(*c.conn, [&] {
        return [](FakeConnection<>& c, bool cancel_after_last) -> Generator<int> {
            co_yield 0;
            co_yield 1;
            if (cancel_after_last) c.send_text(R"({"stream_cancel": true, "callId": 5})");
        }(c, ++streams == 1);
    });
    const std::vector<std::string> whole = {
        R"({"funcName":"S.f","callId":5,"return":"@#$+Stream_#@$","stream_id":"ID","streaming":"start"})",
        R"({"funcName":"S.f","callId":5,"stream_item":0,"stream_index":0,"stream_id":"ID","streaming":"row"})",
        R"({"funcName":"S.f","callId":5,"stream_item":1,"stream_index":1,"stream_id":"ID","streaming":"row","stream_total":2,"stream_last_message":true})",
        R"({"funcName":"S.f","callId":5,"stream_complete":true,"stream_empty":false,"stream_id":"ID","streaming":"end"})",
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        c.send_value(call("S.f", Value::object(), 5));
        c.run_until([&] {
            const auto m = c.messages();
            // The connection and its messages are kept across both rounds, so the wait counts
            // ends: one in round 1, two in round 2. Likewise there are 4 messages in all, then 8,
            // and the last 4 belong to the current round.
            return std::count_if(m.begin(), m.end(), [](const Value& x) { return x.value("streaming", "") == "end"; }) == round;
        });
        const auto m = dumps(c.messages());
        ASSERT_EQ(m.size(), whole.size() * round);
        EXPECT_EQ(std::vector<std::string>(m.end() - whole.size(), m.end()), whole);
        EXPECT_TRUE(c.state()._cancelled_streams.empty());
    }
}

TEST(Streaming, AnUnhashableCallIdOrAnItemThatCannotBePackedStopsTheStreamWhereItIs) {
    Value too_deep = 1;
    // Wraps the value in one more array each time, ending ten levels past the limit. The explicit
    // Value::array keeps a one-element list an array.
    for (int i = 0; i < max_nesting_depth + 10; ++i) too_deep = Value::array({std::move(too_deep)});
    struct Case {
        const char* why;
        Value call_id;
        std::vector<Value> items;
        // Follows from rows leaving one behind: in {1, too_deep, 3}, item 1 goes out once too_deep
        // has been taken, and packing too_deep then fails, so one row was sent. With too_deep
        // last, two rows were.
        std::size_t rows;   // rows sent before it stops
        std::string error;  // the error envelope's text; none: it stops quietly
    };
    // A list or a map is accepted as call id by the start message, and fails only when the stream
    // needs it as a key to look for a cancel. That is before the first row, hence 0 rows and an
    // error behind the start.
    const std::vector<Case> cases = {
        {"a list as call id", Value::array({1, 2}), {1, 2, 3}, 0, "unhashable type: 'array'"},
        {"a map as call id", Value{{"a", 1}}, {1, 2, 3}, 0, "unhashable type: 'object'"},
        {"an item nested too deep, first", 4, {too_deep, 2, 3}, 0, ""},
        {"an item nested too deep, in the middle", 4, {1, too_deep, 3}, 1, ""},
        {"an item nested too deep, last", 4, {1, 2, too_deep}, 2, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        test::LogCapture logs;
        FakeConnection<> c;
        auto closed = std::make_shared<bool>(false);
        register_stream(*c.conn, [&] { return items(k.items, closed); });
        c.send_value(call("S.f", Value::object(), k.call_id));
        c.run_until([&] { return *closed; });
        c.run_for(0.05);
        const auto m = c.messages();
        ASSERT_EQ(m.size(), 1 + k.rows + (k.error.empty() ? 0 : 1));  // the start, the rows, the error
        for (std::size_t i = 1; i <= k.rows; ++i) EXPECT_EQ(m[i]["stream_index"], i - 1);
        EXPECT_FALSE(has_end(m));
        if (!k.error.empty()) {
            EXPECT_NE(m.back().value("error", "").find(k.error), std::string::npos) << m.back().dump();
        } else {
            const auto debug = logs.texts("corvane.websocket.rpc", spdlog::level::debug);
            ASSERT_FALSE(debug.empty());
            // rfind with position 0 tests for a prefix; the wording behind it is left open.
            EXPECT_EQ(debug.back().rfind("send_stream error: ", 0), 0u) << debug.back();
        }
    }
}

// The two cases cut the stream in its two kinds of wait: the stream's own pause after a row, and
// the source's wait for its next item. Both would last far longer than the test, so only the close
// can end them.
TEST(Streaming, ClosingTheConnectionCutsTheStreamAndClosesTheSource) {
    struct Case {
        const char* name;
        double delay_ms;
        bool async;
    };
    for (const Case k : {Case{"paused plain generator", 60000, false}, Case{"waiting async generator", 0, true}}) {
        SCOPED_TRACE(k.name);
        FakeConnection<> c;
        c.conn->stream_delay_ms = k.delay_ms;
        auto closed = std::make_shared<bool>(false);
        // Registered by hand because the two cases return different generator types; to_result
        // turns both into a CallResult.
        auto fn = RpcFunction::coroutine({"self"}, [&, async = k.async](Value, Value) -> Task<CallResult> {
            if (!async) co_return to_result(items({1, 2, 3}, closed));
            co_return to_result([](std::shared_ptr<bool> closed) -> AsyncGenerator<int> {
                CloseFlag flag{closed};
                co_yield 1;
                co_yield 2;
                // Items 1 and 2 have been taken by now, so row 0 is out and item 2 is held back.
                // The stream is stuck here, asking for the third item.
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(boost::asio::use_awaitable);
                co_yield 3;
            }(closed));
        });
        c.conn->registerPythonFunctionForRPC("S.f", fn);
        c.send_value(call("S.f"));
        c.wait_messages(2);
        c.run_for(0.05);
        // Shows that the stream is still alive before the close. Without this, a stream that had
        // already ended would pass the checks below.
        ASSERT_EQ(c.state()._streaming_tasks.size(), 1u);
        // The transport reads as closed before onClose is called, the same order the real
        // transport keeps for its handler.
        c.transport->open = false;
        c.conn->onClose(true, 1000, "");
        c.run_until([&] { return *closed && c.state()._streaming_tasks.size() == 0; });
        EXPECT_TRUE(*closed);
        EXPECT_EQ(c.state()._streaming_tasks.size(), 0u);
        EXPECT_EQ(c.messages().size(), 2u);  // start and row 0; no end
    }
}

// A reader that stops reading: the stream waits at the high-water mark instead of queueing
// a million rows, and finishes in order once the reader reads again.
TEST(Streaming, SlowReaderKeepsTheQueueBoundedAndTheStreamCompletes) {
    constexpr int rows = 1'000'000;
    FakeConnection<> c;
    register_stream(*c.conn, [] {
        return []() -> Generator<int> {
            for (int i = 0; i < rows; ++i) co_yield i;
        }();
    });
    std::int64_t next_index = 0;
    std::size_t largest_message = 0;
    bool in_order = true;
    Value last;
    c.transport->on_frame = [&](const test::FakeTransport::Frame& f) {
        largest_message = std::max(largest_message, f.payload.size());
        Value m = detail::read_msgpack(f.payload);
        // After the first row out of order the && stops evaluating next_index++, so the count
        // stays short and the check against `rows` fails as well.
        if (m["streaming"] == "row") in_order = in_order && m["stream_index"] == next_index++;
        last = std::move(m);
    };
    // Held before the call is sent, so the start and the rows all pile up in the queue.
    c.transport->hold();
    c.send_value(call("S.f"));
    c.run_until([&] { return c.transport->queued_bytes() > detail::stream_high_water_bytes; }, 60);
    c.run_for(0.2);  // the stream now waits: the queue does not grow
    const std::size_t held = c.transport->queued_bytes();
    c.run_for(0.1);
    EXPECT_EQ(c.transport->queued_bytes(), held);
    c.transport->release();
    c.run_until([&] { return last.value("streaming", "") == "end"; }, 600);

    std::cout << "[ figure ] peak queued bytes " << c.transport->peak_queued_bytes << " for " << rows
              << " rows; high-water mark " << detail::stream_high_water_bytes << ", largest message " << largest_message
              << " bytes\n";
    // The mark is checked before a message is queued, not after, so the queue may pass it by one
    // message at most.
    EXPECT_LE(c.transport->peak_queued_bytes, detail::stream_high_water_bytes + largest_message);
    EXPECT_EQ(last.value("streaming", ""), "end");
    EXPECT_EQ(next_index, rows);
    EXPECT_TRUE(in_order);
    // The million rows plus the start and the end.
    EXPECT_EQ(c.transport->delivered, static_cast<std::size_t>(rows) + 2);
}

TEST(Streaming, TheLastRowWaitsForASlowReaderToo) {
    FakeConnection<> c;
    // The first row alone is larger than the mark. It is queued once "x" has been taken, and "x",
    // being the last item, leaves by the path that adds the total, which has to wait as well.
    register_stream(*c.conn, [] { return items({std::string(detail::stream_high_water_bytes + 1, 'a'), "x"}); });
    c.transport->hold();
    c.send_value(call("S.f"));
    c.run_until([&] { return c.transport->queued_bytes() > detail::stream_high_water_bytes; });
    const std::size_t held = c.transport->queued_bytes();
    c.run_for(0.1);  // the last row waits behind the large one
    EXPECT_EQ(c.transport->queued_bytes(), held);
    c.transport->release();
    const auto m = c.wait_messages(4);  // the start, both rows, the end
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2]["stream_item"], "x");
    EXPECT_TRUE(has_end(m));
}

TEST(PrepareStream, FindsTheStreamOnlyAtTheTopLevel) {
    CallResult plain(Value(42));
    auto p = detail::prepare_stream(plain);
    EXPECT_EQ(p.returnValue, 42);
    // Without a stream the value passes through unchanged and the id is the number -1; a real id
    // is a string, as below.
    EXPECT_EQ(p.stream_id, -1);
    EXPECT_FALSE(p.stream_iterator);
    EXPECT_FALSE(p.is_async_generator);

    CallResult whole = to_result([]() -> AsyncGenerator<int> { co_yield 1; }());
    auto q = detail::prepare_stream(whole);
    EXPECT_EQ(q.returnValue, "@#$+Stream_#@$");
    EXPECT_EQ(q.stream_id.get<std::string>().size(), 10u);
    EXPECT_TRUE(q.is_async_generator);
}

}  // namespace
}  // namespace corvane
