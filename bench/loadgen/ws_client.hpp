#pragma once
// The WebSocket client side of the load generator: the blocking connect and upgrade, frames as
// a client writes them, and an incremental reader of the frames a server sends. Client frames
// carry the all-zero masking key, so a prepared payload goes out unchanged and one call costs
// a copy of its bytes, nothing more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loadgen {

enum Opcode : std::uint8_t { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };

/// Connects to 127.0.0.1:port (blocking); returns the socket, or -1 with errno set.
int connect_loopback(int port);

/// Sends the HTTP upgrade for `path` and reads the 101 answer. Bytes the server sent after
/// it are left in `leftover`. Throws std::runtime_error when the server refuses.
void upgrade(int fd, int port, const std::string& path, bool offer_compression, std::string& leftover);

/// Appends one unfragmented client frame carrying `payload`.
void append_frame(std::string& out, Opcode op, std::string_view payload);
/// The header of a client frame of `length` payload bytes.
std::string frame_header(Opcode op, std::size_t length);

/// One message as the server sent it (inflated when it came compressed). `payload` is empty
/// when the message was too large to keep: its bytes are counted, not stored.
struct Message {
    Opcode op;
    std::string_view payload;
    std::size_t size;
    bool compressed;
};

/// Reads server frames from the bytes fed to it, a message at a time. Messages up to
/// `keep_limit` bytes are handed over whole; larger ones only by size.
class FrameReader {
public:
    using Sink = std::function<void(const Message&)>;
    explicit FrameReader(std::size_t keep_limit = 64 * 1024);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    /// Consumes `data`, calling `sink` for every message completed by it.
    void feed(std::string_view data, const Sink& sink);

private:
    bool parse_header();
    void finish_frame(const Sink& sink);
    std::string_view inflate(std::string_view compressed);

    std::size_t keep_limit_;
    std::string pending_;      // bytes of an incomplete header
    std::string kept_;         // payload of the current message, when kept
    std::size_t remaining_ = 0;  // payload bytes of the current frame still to come
    bool in_frame_ = false;
    bool fin_ = false;
    bool keep_ = false;
    bool compressed_ = false;
    Opcode op_ = op_binary;         // of the current message (continuations keep it)
    Opcode frame_op_ = op_binary;   // of the current frame
    std::size_t message_size_ = 0;
    std::string control_;       // payload of a control frame in the middle of a message
    struct Inflater;            // permessage-deflate, with the server's context kept
    std::unique_ptr<Inflater> inflater_;
    std::string inflated_;
};

}  // namespace loadgen
