// What the loop thread spends on the wire format per message: reading a typical call (JSON
// text and MessagePack) and packing a typical reply, a 20-row reply and a stream row.
#include "util/json_reader.hpp"
#include "websocket/codec/json_call_reader.hpp"
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"
#include "websocket/masking.hpp"
#include "websocket/messages.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using corvane::Value;
namespace detail = corvane::detail;

// Four benchmarks below read this one call, as JSON text or packed from it, so their times per
// iteration can be compared directly.
const std::string call_json = R"({"funcName":"Showcase.echo","args":{"value":"hello"},"callId":17})";

void read_call_json(benchmark::State& state) {
    // DoNotOptimize keeps the result observable; without it the compiler could drop the work whose
    // cost is being timed.
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_json(call_json));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(call_json.size()));
}
BENCHMARK(read_call_json);

void read_call_msgpack(benchmark::State& state) {
    // Packing happens before the loop, so only the reading is timed. The byte rate counts
    // MessagePack bytes here and JSON bytes in read_call_json, so compare the two by time per
    // iteration rather than by bytes per second.
    const std::string bytes = detail::pack_msgpack(detail::read_json(call_json));
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_msgpack(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(read_call_msgpack);

// The call read straight into its record, as the intake reads a plain call.
void read_plain_call_json(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_plain_json_call(call_json));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(call_json.size()));
}
BENCHMARK(read_plain_call_json);

// Uses the same packed bytes as read_call_msgpack, so the difference between the two is that
// between read_plain_call and the general reader.
void read_plain_call_msgpack(benchmark::State& state) {
    const std::string bytes = detail::pack_msgpack(detail::read_json(call_json));
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_plain_call(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(read_plain_call_msgpack);

// A map of many distinct keys (about 32 bytes a member, so 500k keys make 16 MiB), as a hostile
// client may send: reading it must cost in proportion to its size.
std::string wide_map_json(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i) {
        std::string key = std::to_string(i);
        // Pads each key to 24 characters while keeping it distinct: key 7 becomes 23 times 'k'
        // followed by "7". The count must not be negative, and no std::int64_t has more than 19
        // digits then, so the subtraction cannot wrap.
        key.insert(0, 24 - key.size(), 'k');
        // The comma goes before each member except the first, so zero keys still give the valid
        // text "{}".
        text += (i ? ",\"" : "\"") + key + "\":1";
    }
    return text + "}";
}

void read_wide_map_json(benchmark::State& state) {
    const std::string text = wide_map_json(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_json(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
// If the cost is proportional to the size, bytes per second stay roughly level over the three key
// counts; a rate that drops steeply shows a cost growing faster than the input.
BENCHMARK(read_wide_map_json)->Arg(1000)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond);

void read_wide_map_msgpack(benchmark::State& state) {
    const std::string bytes = detail::pack_msgpack(detail::read_json(wide_map_json(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_msgpack(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(read_wide_map_msgpack)->Arg(1000)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond);

void pack_reply(benchmark::State& state) {
    const Value call_id = 17, result = "hello";
    for (auto _ : state) benchmark::DoNotOptimize(detail::packed_reply_message("Showcase.echo", call_id, result));
}
BENCHMARK(pack_reply);

// Twenty rows of a typical table: an id, a name, an amount, a flag and a date text.
Value twenty_rows() {
    // The values vary by row: row 3 has id 1003, amount 37.5 and active false.
    Value rows = Value::array();
    for (int i = 0; i < 20; ++i)
        rows.push_back({{"id", 1000 + i},
                        {"name", "customer " + std::to_string(i)},
                        {"amount", 12.5 * i},
                        {"active", i % 2 == 0},
                        {"created", "2024-03-09T12:34:56"}});
    return rows;
}

void pack_reply_20_rows(benchmark::State& state) {
    const Value call_id = 17, rows = twenty_rows();
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string packed = detail::packed_reply_message("Shop.list", call_id, rows);
        // The reply's length is known only once it is packed. The same rows are packed each time,
        // so the last size serves for all iterations in the byte count.
        size = packed.size();
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(pack_reply_20_rows);

void read_reply_20_rows(benchmark::State& state) {
    // Packs the reply that pack_reply_20_rows times, but outside the loop, so the two benchmarks
    // give the cost of each direction for one message.
    const std::string bytes = detail::packed_reply_message("Shop.list", 17, twenty_rows());
    for (auto _ : state) benchmark::DoNotOptimize(detail::read_msgpack(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(read_reply_20_rows);

void pack_stream_row(benchmark::State& state) {
    std::int64_t index = 0;
    // The index moves on with each iteration, as it would in a running stream, while the other
    // arguments stay fixed.
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            detail::packed_stream_row("Shop.tail", 17, "line of text", index++, std::nullopt, "abcdefghij"));
    }
}
BENCHMARK(pack_stream_row);

void mask_error_text(benchmark::State& state) {
    std::string text;
    // Appends whole 68-byte sentences until the requested size is reached, so the text may run
    // over: 200 gives three copies, 204 bytes. The byte count therefore uses text.size(), not the
    // argument. Each copy holds a password, so the number of matches grows with the text.
    while (text.size() < static_cast<std::size_t>(state.range(0)))
        text += "ValueError: could not connect with user=bob password=hunter2 to db; ";
    for (auto _ : state) benchmark::DoNotOptimize(detail::mask_passwords(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(mask_error_text)->Arg(200)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
