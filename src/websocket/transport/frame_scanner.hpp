#pragma once
// Follows the frames a client sends, as their bytes pass from the socket to the WebSocket
// stream, so that the connection knows when the next message already sits whole in the
// stream's read buffer. Such a message can be read at once, without a turn through the loop
// for each message; everything else (control frames, fragmented, compressed, oversized or
// split messages, invalid text) is left to the stream's asynchronous read, which handles
// every case. Used on plain connections only: under TLS the bytes seen here are encrypted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::detail {

class FrameScanner {
public:
    /// `max_message` is the stream's message size limit (0: none).
    explicit FrameScanner(std::uint64_t max_message) : max_message_(max_message) {}

    /// Bytes received from the client, in order.
    void feed(const std::uint8_t* data, std::size_t size);

    /// The payload size of the next message when the stream can read it whole from what it
    /// has received, without an error; -1 otherwise.
    std::int64_t ready_message_size() const {
        if (next_ == frames_.size() || !frames_[next_].ready) return -1;
        return static_cast<std::int64_t>(frames_[next_].size);
    }

    /// A message has been read: forgets its frames and the control frames before it.
    void message_read();

private:
    struct Frame {
        bool ends_message;   // a data frame with FIN
        bool ready;          // a whole single-frame message the stream accepts as it is
        std::uint64_t size;  // payload bytes
    };

    void header_done(const std::uint8_t* payload, std::size_t available);
    bool valid_text(const std::uint8_t* payload, std::size_t size, const std::uint8_t* key);

    std::uint64_t max_message_;
    std::vector<Frame> frames_;  // seen; those from `next_` on are not yet read by the stream
    std::size_t next_ = 0;
    bool in_message_ = false;  // the last data frame had no FIN: continuations follow
    std::uint8_t header_[14] = {};
    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to pass
    std::string scratch_;     // unmasked text for the UTF-8 check
};

}  // namespace corvane::detail
