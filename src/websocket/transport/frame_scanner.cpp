#include "websocket/transport/frame_scanner.hpp"

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstring>

namespace corvane::detail {
namespace {

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2 };

// Applies a frame's 4-byte mask key to `size` bytes, eight at a time.
void unmask(std::uint8_t* data, std::size_t size, const std::uint8_t* key) {
    std::uint8_t key8[8];
    for (int i = 0; i < 8; ++i) key8[i] = key[i % 4];
    std::uint64_t k;
    std::memcpy(&k, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= k;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i) data[i] ^= key[i % 4];
}

}  // namespace

void FrameScanner::feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (skip_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
            skip_ -= n;
            data += n;
            size -= n;
            continue;
        }
        const std::size_t n = std::min(header_need_ - header_have_, size);
        std::memcpy(header_ + header_have_, data, n);
        header_have_ += n;
        data += n;
        size -= n;
        if (header_have_ < header_need_) continue;
        if (header_need_ == 2) {
            // The second byte tells how long the header is: extended length, then the mask key.
            const unsigned length7 = header_[1] & 0x7f;
            header_need_ += (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
            if (header_need_ > 2) continue;
        }
        header_done(data, size);
        header_have_ = 0;
        header_need_ = 2;
    }
}

// The same checks the stream makes on a frame header, so that a frame marked ready never
// fails there; anything doubtful is simply not ready.
void FrameScanner::header_done(const std::uint8_t* payload, std::size_t available) {
    const bool fin = header_[0] & 0x80;
    const bool reserved_bits = header_[0] & 0x70;
    const std::uint8_t opcode = header_[0] & 0x0f;
    const bool masked = header_[1] & 0x80;
    std::uint64_t length = header_[1] & 0x7f;
    std::size_t at = 2;
    bool canonical = true;
    if (length == 126) {
        length = (std::uint64_t{header_[2]} << 8) | header_[3];
        at = 4;
        canonical = length >= 126;
    } else if (length == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
        at = 10;
        canonical = length >= 65536;
    }
    skip_ = length;

    const bool data = opcode == continuation || opcode == text || opcode == binary;
    Frame frame{data && fin, false, length};
    frame.ready = fin && !in_message_ && (opcode == text || opcode == binary) && !reserved_bits && masked &&
                  canonical && (max_message_ == 0 || length <= max_message_) && length <= available &&
                  (opcode == binary || valid_text(payload, static_cast<std::size_t>(length), header_ + at));
    if (data) in_message_ = !fin;
    frames_.push_back(frame);
}

bool FrameScanner::valid_text(const std::uint8_t* payload, std::size_t size, const std::uint8_t* key) {
    scratch_.assign(reinterpret_cast<const char*>(payload), size);
    unmask(reinterpret_cast<std::uint8_t*>(scratch_.data()), size, key);
    return boost::beast::websocket::detail::check_utf8(scratch_.data(), size);
}

std::size_t FrameScanner::read_into(std::uint8_t* data, std::size_t size) {
    const bool between_messages = header_have_ == 0 && skip_ == 0 && !in_message_;
    if (!taker_ || !between_messages || !taker_->taking()) {
        feed(data, size);
        return size;
    }
    // The stream has read every frame it was shown (it reads only when it holds no whole
    // frame, and it was shown whole frames only): their records go.
    frames_.clear();
    next_ = 0;
    const std::size_t taken_bytes = take_front(data, size);
    const std::size_t rest = size - taken_bytes;
    if (rest > 0) {
        if (taken_bytes > 0) std::memmove(data, data + taken_bytes, rest);
        feed(data, rest);
    }
    // Handed over last: taking may run the connection's handlers, which may close it.
    for (auto& message : taken_) taker_->take(std::move(message.payload), message.binary);
    taken_.clear();
    return rest;
}

// Whole, final, unfragmented text and binary frames, masked, without reserved bits, in the
// shortest length form, within the size limit; text must be valid UTF-8. Stops at the first
// frame that is anything else.
std::size_t FrameScanner::take_front(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 6) {
        const std::uint8_t* frame = data + at;
        const std::uint8_t opcode = frame[0] & 0x0f;
        if ((frame[0] & 0xf0) != 0x80 || (opcode != text && opcode != binary) || !(frame[1] & 0x80)) break;
        std::uint64_t length = frame[1] & 0x7f;
        std::size_t header = 6;
        if (length == 126) {
            if (size - at < 8) break;
            length = (std::uint64_t{frame[2]} << 8) | frame[3];
            if (length < 126) break;
            header = 8;
        } else if (length == 127) {
            break;  // 64 KiB and more: rare enough to leave to the stream
        }
        if (length > size - at - header || (max_message_ != 0 && length > max_message_)) break;
        const std::uint8_t* key = frame + header - 4;
        const std::uint8_t* masked = frame + header;
        std::vector<std::uint8_t> payload(masked, masked + length);
        unmask(payload.data(), payload.size(), key);
        // (Beast's checker must not be given an empty payload's null data.)
        if (opcode == text && !payload.empty() &&
            !boost::beast::websocket::detail::check_utf8(reinterpret_cast<const char*>(payload.data()), payload.size()))
            break;
        taken_.push_back({std::move(payload), opcode == binary});
        at += header + static_cast<std::size_t>(length);
    }
    return at;
}

void FrameScanner::message_read() {
    while (next_ < frames_.size()) {
        if (frames_[next_++].ends_message) break;
    }
    if (next_ == frames_.size()) {
        frames_.clear();
        next_ = 0;
    } else if (next_ >= 64) {  // a stream that never runs dry: drop what was read now and then
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
}

}  // namespace corvane::detail
