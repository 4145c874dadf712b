#pragma once
// Streamed results: finding the stream in a call's result, and sending its rows and its end.
// A stream is sent by the task that handles its call (a tracked task of its own when a pool
// computed the result), one row behind the source, and waits while its connection's outgoing
// queue is above the high-water mark.

#include "websocket/connection_state.hpp"

#include <corvane/impl/stream_source.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace corvane::detail {

/// Outgoing bytes queued on a connection above which a stream waits for the reader. A
/// stream sends one message after the queue has drained to this mark, so a slow reader makes
/// the server hold at most this much plus one message per stream.
inline constexpr std::size_t stream_high_water_bytes = std::size_t{1} << 20;
/// How often a waiting stream looks at the queue again.
inline constexpr std::chrono::milliseconds stream_drain_poll{2};
/// Length of a stream identifier.
inline constexpr std::size_t stream_id_length = 10;

/// What `prepare_stream` found: the value for the stream-start reply, the stream identifier
/// (text, or -1 without a stream), the source, and whether it is awaited.
struct PreparedStream {
    Value returnValue;
    Value stream_id;
    std::shared_ptr<StreamSource> stream_iterator;
    bool is_async_generator = false;
};

/// Takes the stream out of `result` and puts the stream marker where it stood.
PreparedStream prepare_stream(CallResult& result);

/// Sends the rows and the end of a stream; tracked in `_streaming_tasks` while it runs, and
/// the source is closed on every exit. Errors and cancellation reach the caller.
Task<void> send_stream(Conn self, std::string funcName, Value call_id, std::string stream_id,
                       std::shared_ptr<StreamSource> stream_iterator, bool is_async_generator);

/// The key of a call or stream identifier in `_cancelled_streams`: equal numbers (1, 1.0,
/// true) share a key. Throws TypeError for lists and maps, which cannot be keys.
std::string cancel_key(const Value& id);

/// `length` characters from the short random identifier alphabet.
std::string short_random_id(std::size_t length);

}  // namespace corvane::detail
