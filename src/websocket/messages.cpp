/*
 * Builds the messages the server sends, either as ordered maps or directly as MessagePack bytes.
 * The maps go through MapBuilder, which appends keys in the order of the calls, so the order of
 * the add calls is the order in the message. The reply and the stream row skip the map and write
 * through MsgpackMapWriter, which is given the entry count before the first entry. The functions
 * share no state.
 */
#include "websocket/messages.hpp"

#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {

// A text attachment is joined with an underscore: "sum" with attachment "a" gives "sum_a".
std::string reply_name(const std::string& func_name, const Value& attachment) {
    if (attachment.is_null()) return func_name;
    if (!attachment.is_string())
        throw TypeError("can only concatenate str (not \"" + std::string(attachment.type_name()) + "\") to str");
    return func_name + "_" + attachment.get_ref<const std::string&>();
}

namespace {

// Messages are fresh maps whose distinct keys go in, in order, without a lookup per key.
class MapBuilder {
public:
    // The size only reserves room, so a message that adds fewer keys than announced is still
    // correct.
    explicit MapBuilder(std::size_t size) : map_(Value::value_t::object) { fields().reserve(size); }
    // Appends without looking for an equal key, so callers must pass distinct ones.
    MapBuilder& add(const char* key, Value value) {
        fields().emplace_back(key, std::move(value));
        return *this;
    }
    // Moves the map out, which leaves the builder spent: call it last.
    Value done() { return std::move(map_); }

private:
    Value::object_t& fields() { return map_.get_ref<Value::object_t&>(); }
    Value map_;
};

}  // namespace

std::string packed_reply_message(std::string_view func_name, const Value& call_id, const Value& result) {
    std::string out;
    out.reserve(256);  // most replies fit: one allocation
    // A MessagePack map states its entry count ahead of its entries, so the 3 must change together
    // with the add calls.
    MsgpackMapWriter(out, 3).add("funcName", func_name).add("callId", call_id).add("return", result);
    return out;
}

Value error_message(Value func_name, Value call_id, Value error) {
    return MapBuilder(3).add("funcName", std::move(func_name)).add("callId", std::move(call_id)).add("error", std::move(error)).done();
}

Value worker_error_message(std::string func_name, Value call_id, std::string error, std::string traceback) {
    return MapBuilder(4)
        .add("funcName", std::move(func_name))
        .add("callId", std::move(call_id))
        .add("error", std::move(error))
        .add("traceback", std::move(traceback))
        .done();
}

Value stream_start_message(std::string func_name, Value call_id, Value result, std::string stream_id) {
    return MapBuilder(5)
        .add("funcName", std::move(func_name))
        .add("callId", std::move(call_id))
        .add("return", std::move(result))
        .add("stream_id", std::move(stream_id))
        .add("streaming", "start")
        .done();
}

std::string packed_stream_row(std::string_view func_name, const Value& call_id, const Value& item, std::int64_t index,
                              const std::optional<Value>& total, std::string_view stream_id,
                              std::optional<std::int64_t> row_count) {
    const bool last = row_count.has_value();
    std::string out;
    out.reserve(256);  // most rows fit: one allocation
    // Six keys are in every row, and an item total adds one. The last row adds only its marker if
    // a total is already counted, otherwise the total and the marker. So a middle row has 6 or 7
    // entries, and a last row has 8 either way.
    MsgpackMapWriter row(out, 6 + (total ? 1 : 0) + (last ? (total ? 1 : 2) : 0));
    row.add("funcName", func_name).add("callId", call_id).add("stream_item", item).add("stream_index", Value(index));
    if (total) row.add("stream_total", last ? Value(*row_count) : *total);
    row.add("stream_id", stream_id).add("streaming", std::string_view("row"));
    // The opposite condition to the earlier "stream_total", so the key is written at most once.
    if (last && !total) row.add("stream_total", Value(*row_count));
    if (last) row.add("stream_last_message", Value(true));
    return out;
}

Value stream_end_message(std::string func_name, Value call_id, bool empty, bool cancelled, std::string stream_id) {
    // Seven is the count with "stream_cancelled"; without it six keys are added.
    MapBuilder m(7);
    m.add("funcName", std::move(func_name)).add("callId", std::move(call_id));
    m.add("stream_complete", true).add("stream_empty", empty);
    if (cancelled) m.add("stream_cancelled", true);
    return m.add("stream_id", std::move(stream_id)).add("streaming", "end").done();
}

Value client_call_message(std::string func_name, Value args) {
    return MapBuilder(2).add("funcName", std::move(func_name)).add("args", std::move(args)).done();
}

Value client_call_message(std::string func_name, Value session_id, Value args) {
    return MapBuilder(3)
        .add("funcName", std::move(func_name))
        .add("session_id", std::move(session_id))
        .add("args", std::move(args))
        .done();
}

}  // namespace corvane::detail
