#pragma once
// Follows the frames a client sends, as their bytes pass from the socket to the WebSocket
// stream, so that the connection knows when the next message already sits whole in the
// stream's read buffer. Such a message can be read at once, without a turn through the loop
// for each message; everything else (control frames, fragmented, compressed, oversized or
// split messages, invalid text) is left to the stream's asynchronous read, which handles
// every case. Used on plain connections only: under TLS the bytes seen here are encrypted.
//
// With a taker, the scanner also takes the plain messages at the front of a read before the
// stream sees them, when the stream holds nothing unread: each one is unmasked once, straight
// into its payload, and handed over without the stream's per-message work. The first frame it
// does not take, and everything after it in that read, goes to the stream as before.

#include <boost/asio/any_completion_handler.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::detail {

/// Receives the messages a scanner takes.
class MessageTaker {
public:
    /// False once the connection is closing: every byte then goes to the stream.
    virtual bool taking() const = 0;
    virtual void take(std::vector<std::uint8_t> payload, bool binary) = 0;
    /// After the last message taken from one read.
    virtual void taken_all() = 0;
    /// Runs `then` on the connection's loop once the replies sent so far are written (or can
    /// no longer be), at the latest after a short while.
    virtual void after_replies(boost::asio::any_completion_handler<void()> then) = 0;

protected:
    ~MessageTaker() = default;
};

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

    /// The close code for a frame the stream would let pass although it breaks the protocol
    /// (a 64-bit length with its top bit set, a Close with a code above 4999); 0 while there
    /// is none. The read that brought it must fail instead of reaching the stream.
    std::uint16_t violation() const { return violation_; }

    /// Whether a Close frame has come from the client (the stream may not have read it yet).
    bool close_seen() const { return close_seen_; }

    /// Who takes the messages, if anyone.
    MessageTaker* taker() const { return taker_; }

    /// Takes messages for `taker` from here on (see read_into); it must outlive the reads.
    void take_messages(MessageTaker* taker) { taker_ = taker; }

    /// `size` bytes just read into `data`, which the stream is about to see. Takes the plain
    /// messages at their front when it can, moves the rest to the front of `data` and feeds it;
    /// returns how many bytes are left for the stream. It can take only when the stream asked
    /// for more bytes with nothing of a frame or a fragmented message before them, which the
    /// stream only does once it has read everything it holds.
    std::size_t read_into(std::uint8_t* data, std::size_t size);

private:
    struct Frame {
        bool ends_message;   // a data frame with FIN
        bool ready;          // a whole single-frame message the stream accepts as it is
        std::uint64_t size;  // payload bytes
    };

    struct Header {
        bool fin = false, reserved_bits = false, masked = false, canonical = true;
        std::uint8_t opcode = 0;
        std::uint64_t length = 0;    // payload bytes
        const std::uint8_t* key = nullptr;  // the mask key, within the bytes decoded
        std::size_t size = 0;        // header bytes
    };
    /// Decodes a header whose bytes are all at `bytes`.
    static Header decode(const std::uint8_t* bytes);
    bool plain_message(const Header& h) const;

    void header_done(const std::uint8_t* payload, std::size_t available);
    std::size_t take_front(const std::uint8_t* data, std::size_t size);
    bool valid_text(const std::uint8_t* payload, std::size_t size, const std::uint8_t* key);

    std::uint64_t max_message_;
    std::uint16_t violation_ = 0;
    bool close_seen_ = false;
    std::vector<Frame> frames_;  // seen; those from `next_` on are not yet read by the stream
    std::size_t next_ = 0;
    bool in_message_ = false;  // the last data frame had no FIN: continuations follow
    std::uint8_t header_[14] = {};
    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to pass
    std::string scratch_;     // unmasked text for the UTF-8 check
    MessageTaker* taker_ = nullptr;
    struct Taken {
        std::vector<std::uint8_t> payload;
        bool binary;
    };
    std::vector<Taken> taken_;  // kept for its room
};

}  // namespace corvane::detail
