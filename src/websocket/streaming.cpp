#include "websocket/streaming.hpp"

#include "websocket/codec/msgpack_writer.hpp"
#include "websocket/messages.hpp"
#include "websocket/replies.hpp"
#include "websocket/runtime/loop_event.hpp"

#include <corvane/errors.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <random>

namespace corvane::detail {
namespace {

// The short random identifier alphabet: digits and letters without the look-alikes 0, 1, I, O, l.
constexpr std::string_view id_alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The pause after a sent row. A pause of zero still yields to the loop once, so the
// connection's other messages (a cancellation among them) are handled between rows.
Task<void> pause(double seconds) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (seconds > 0) {
        boost::asio::steady_timer timer(
            ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(boost::asio::use_awaitable);
    } else {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
}

// True while the connection's outgoing queue is above the high-water mark.
bool reader_behind(WebSocketRPCServerProtocol& self) {
    auto& transport = state_of(self).transport;
    return transport && transport->queued_bytes() > stream_high_water_bytes;
}

// Waits while the connection's outgoing queue is above the high-water mark (and it is open).
Task<void> wait_for_reader(WebSocketRPCServerProtocol& self) {
    if (!reader_behind(self)) co_return;
    auto& transport = state_of(self).transport;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (transport->isOpen() && transport->queued_bytes() > stream_high_water_bytes) {
        timer.expires_after(stream_drain_poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Hands the message that `pack` packs to the connection: true when it went, false when the
// stream is to stop.
template <class Pack>
bool send_now(WebSocketRPCServerProtocol& self, Pack&& pack) {
    if (!self.isOpen()) return false;
    try {
        send_packed(self, pack());
        return true;
    } catch (const Disconnected&) {
        return false;
    } catch (const std::exception& e) {
        if (rpc_logger()->should_log(spdlog::level::debug)) rpc_logger()->debug("send_stream error: {}", e.what());
        return false;
    }
}

// `send_now` once the reader has caught up.
Task<bool> try_send(WebSocketRPCServerProtocol& self, const Value& message) {
    co_await wait_for_reader(self);
    co_return send_now(self, [&] { return pack_msgpack(message); });
}

// A row kept until the next one shows whether it is the last.
struct PendingRow {
    Value item;
    std::optional<Value> total;
    std::int64_t index = 0;
};

class StreamRun {
public:
    StreamRun(Conn self, std::string funcName, Value call_id, std::string stream_id, StreamSource& source)
        : self_(std::move(self)),
          state_(state_of(*self_)),
          funcName_(std::move(funcName)),
          call_id_(std::move(call_id)),
          stream_id_(std::move(stream_id)),
          source_(source) {}

    // Each row is sent when the next is known (the last is marked as such), then the stream
    // pauses; the steps of every row are taken here, in this one frame.
    Task<void> run() {
        const double delay = self_->stream_delay_ms / 1000.0;
        bool cancelled = false;
        std::optional<PendingRow> previous;
        for (;;) {
            // (Awaited values initialise fresh variables: g++ 12 miscompiles co_await inside a
            // conditional expression and assignments of awaited values.)
            std::optional<StreamItem> returnItem = source_.is_async() ? std::nullopt : source_.next();
            if (source_.is_async()) {
                std::optional<StreamItem> awaited = co_await source_.next_async();
                returnItem = std::move(awaited);
            }
            if (!returnItem) break;
            if (is_cancelled()) {
                cancelled = true;
                break;
            }
            if (previous) {
                if (reader_behind(*self_)) co_await wait_for_reader(*self_);
                if (!send_row(*previous, std::nullopt)) co_return;
                co_await pause(delay);
            }
            previous = PendingRow{std::move(returnItem->item), std::move(returnItem->total), i_};
            ++i_;
        }
        if (cancelled) {
            rpc_logger()->info("Stream {} ({}) cancelled after {} row(s)", stream_id_, funcName_, i_);
            source_.close();
            co_await send_cancelled_end();
            co_return;
        }
        if (previous) {
            co_await wait_for_reader(*self_);
            if (!send_row(*previous, i_)) co_return;
        }
        co_await pause(delay);
        Value end_obj = stream_end_message(funcName_, call_id_, i_ == 0, false, stream_id_);
        forget_cancellation();
        co_await try_send(*self_, end_obj);
    }

private:
    bool send_row(const PendingRow& row, std::optional<std::int64_t> row_count) {
        return send_now(*self_, [&] {
            return packed_stream_row(funcName_, call_id_, row.item, row.index, row.total, stream_id_, row_count);
        });
    }

    // The keys are made once, when the first row asks: the ids do not change.
    const std::pair<std::string, std::string>& cancel_keys() {
        if (!cancel_keys_) cancel_keys_.emplace(cancel_key(call_id_), cancel_key(Value(stream_id_)));
        return *cancel_keys_;
    }

    // The keys come first: an id that cannot be a key fails the stream at its first row, also
    // while no stream of the connection is cancelled.
    bool is_cancelled() {
        const auto& keys = cancel_keys();
        const auto& cancelled = state_._cancelled_streams;
        return !cancelled.empty() && (cancelled.contains(keys.first) || cancelled.contains(keys.second));
    }

    void forget_cancellation() {
        const auto& keys = cancel_keys();
        state_._cancelled_streams.erase(keys.first);
        state_._cancelled_streams.erase(keys.second);
    }

    Task<void> send_cancelled_end() {
        forget_cancellation();
        co_await try_send(*self_, stream_end_message(funcName_, call_id_, i_ == 0, true, stream_id_));
    }

    Conn self_;
    ConnectionState& state_;
    std::string funcName_;
    Value call_id_;
    std::string stream_id_;
    StreamSource& source_;
    std::int64_t i_ = 0;
    std::optional<std::pair<std::string, std::string>> cancel_keys_;
};

Task<void> _send_stream_impl(Conn self, std::string funcName, Value call_id, std::string stream_id,
                             std::shared_ptr<StreamSource> source) {
    StreamRun run(std::move(self), std::move(funcName), std::move(call_id), std::move(stream_id), *source);
    co_await run.run();
}

bool is_integral_number(const Value& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
}

}  // namespace

std::string cancel_key(const Value& id) {
    if (id.is_array() || id.is_object()) throw TypeError("unhashable type: '" + std::string(id.type_name()) + "'");
    if (id.is_boolean()) return id.get<bool>() ? "1" : "0";
    if (id.is_number_float() && is_integral_number(id)) return std::to_string(static_cast<std::int64_t>(id.get<double>()));
    return id.dump();
}

std::string short_random_id(std::size_t length) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, id_alphabet.size() - 1);
    std::string id(length, ' ');
    for (auto& c : id) c = id_alphabet[pick(engine)];
    return id;
}

PreparedStream prepare_stream(CallResult& result) {
    const bool debug = rpc_logger()->should_log(spdlog::level::debug);
    if (debug) {
        rpc_logger()->debug("prepare_stream called");
        const char* type = result.stream && !result.stream_slot ? result.stream->type_name() : result.value.type_name();
        rpc_logger()->debug("returnValue type: {}", type);
    }
    PreparedStream out;
    out.returnValue = std::move(result.value);
    out.stream_id = -1;
    if (result.stream) {
        const auto& slot = result.stream_slot;
        if (slot && slot->is_string() && out.returnValue.is_object())
            out.returnValue[slot->get<std::string>()] = stream_marker;
        else if (slot && slot->is_number_unsigned() && out.returnValue.is_array() &&
                 slot->get<std::size_t>() < out.returnValue.size())
            out.returnValue[slot->get<std::size_t>()] = stream_marker;
        else
            out.returnValue = stream_marker;
        out.stream_iterator = std::move(result.stream);
        out.is_async_generator = out.stream_iterator->is_async();
        out.stream_id = short_random_id(stream_id_length);
    }
    if (debug)
        rpc_logger()->debug("Stream prepared: stream_id={}, is_async={}", log_text(out.stream_id),
                            out.is_async_generator ? "True" : "False");
    return out;
}

Task<void> send_stream(Conn self, std::string funcName, Value call_id, std::string stream_id,
                       std::shared_ptr<StreamSource> stream_iterator, bool /*is_async_generator*/) {
    using namespace boost::asio;
    auto& tasks = state_of(*self)._streaming_tasks;
    auto ex = co_await this_coro::executor;
    // Closing the connection cancels this stream through its tracked entry: the entry's signal
    // sets `aborted`, which ends the group below and cancels the stream's current wait.
    auto aborted = std::make_shared<LoopEvent>(ex);
    auto tracked = std::make_shared<TrackedTask>();
    tracked->signal.slot().assign([aborted](cancellation_type) { aborted->set(); });
    tasks.add(tracked);

    std::exception_ptr failure;
    bool was_aborted = false;
    try {
        auto [order, stream_failure, abort_failure, abort_set] =
            co_await experimental::make_parallel_group(
                co_spawn(ex, _send_stream_impl(self, std::move(funcName), std::move(call_id), std::move(stream_id),
                                               stream_iterator),
                         deferred),
                co_spawn(ex, aborted->wait(std::nullopt), deferred))
                .async_wait(experimental::wait_for_one(), deferred);
        (void)abort_failure;
        (void)abort_set;
        if (order[0] == 0) failure = stream_failure;
        else was_aborted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    tracked->done = true;
    tasks.remove(tracked);
    stream_iterator->close();
    if (was_aborted) throw boost::system::system_error(error::operation_aborted);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::detail
