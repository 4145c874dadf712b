#include "websocket/transport/frame_scanner.hpp"

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstring>

namespace corvane::detail {
namespace {

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8 };

constexpr std::uint16_t protocol_error = 1002;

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

// The size of a client frame's header, from its second byte: extended length, then mask key.
std::size_t header_size(std::uint8_t second) {
    const unsigned length7 = second & 0x7f;
    return 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

}  // namespace

FrameScanner::Header FrameScanner::decode(const std::uint8_t* bytes) {
    Header h;
    h.fin = bytes[0] & 0x80;
    h.reserved_bits = bytes[0] & 0x70;
    h.opcode = bytes[0] & 0x0f;
    h.masked = bytes[1] & 0x80;
    h.length = bytes[1] & 0x7f;
    std::size_t at = 2;
    if (h.length == 126) {
        h.length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        at = 4;
        h.canonical = h.length >= 126;
    } else if (h.length == 127) {
        h.length = 0;
        for (std::size_t i = 2; i < 10; ++i) h.length = (h.length << 8) | bytes[i];
        at = 10;
        h.canonical = h.length >= 65536;
    }
    h.key = bytes + at;
    h.size = header_size(bytes[1]);
    return h;
}

// The same checks the stream makes on a frame header, so that a message taken or marked ready
// never fails there; anything doubtful is left to the stream. (Text is checked apart.)
bool FrameScanner::plain_message(const Header& h) const {
    return h.fin && (h.opcode == text || h.opcode == binary) && !h.reserved_bits && h.masked && h.canonical &&
           (max_message_ == 0 || h.length <= max_message_);
}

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
            header_need_ = header_size(header_[1]);
            if (header_need_ > 2) continue;
        }
        header_done(data, size);
        header_have_ = 0;
        header_need_ = 2;
    }
}

void FrameScanner::header_done(const std::uint8_t* payload, std::size_t available) {
    const Header h = decode(header_);
    // A close code is read when it came with its header, as it nearly always does.
    const bool length_too_wide = (header_[1] & 0x7f) == 127 && (header_[2] & 0x80);
    const bool code_too_high = h.opcode == close && h.masked && h.length >= 2 && available >= 2 &&
                               ((payload[0] ^ h.key[0]) << 8 | (payload[1] ^ h.key[1])) > 4999;
    if (length_too_wide || code_too_high) violation_ = protocol_error;
    if (h.opcode == close) close_seen_ = true;
    skip_ = h.length;
    const bool data = h.opcode == continuation || h.opcode == text || h.opcode == binary;
    Frame frame{data && h.fin, false, h.length};
    frame.ready = !in_message_ && plain_message(h) && h.length <= available &&
                  (h.opcode == binary || valid_text(payload, static_cast<std::size_t>(h.length), h.key));
    if (data) in_message_ = !h.fin;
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
    if (!taken_.empty()) {
        for (auto& message : taken_) taker_->take(std::move(message.payload), message.binary);
        taken_.clear();
        taker_->taken_all();
    }
    return rest;
}

// The plain messages at the front of `data`, whole within it; stops at the first frame that is
// anything else.
std::size_t FrameScanner::take_front(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::uint8_t* frame = data + at;
        if (size - at < header_size(frame[1])) break;
        const Header h = decode(frame);
        if (!plain_message(h) || h.length > size - at - h.size) break;
        std::vector<std::uint8_t> payload(frame + h.size, frame + h.size + h.length);
        unmask(payload.data(), payload.size(), h.key);
        // (Beast's checker must not be given an empty payload's null data.)
        if (h.opcode == text && !payload.empty() &&
            !boost::beast::websocket::detail::check_utf8(reinterpret_cast<const char*>(payload.data()), payload.size()))
            break;
        taken_.push_back({std::move(payload), h.opcode == binary});
        at += h.size + static_cast<std::size_t>(h.length);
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
