/*
 * Opens a loopback WebSocket connection, builds masked client frames, and turns the server's byte
 * stream back into messages. Calls go in order: connect, upgrade on that socket, then feed, which
 * must get the upgrade's leftover bytes before any later ones. Feeding may stop at any byte,
 * because the partial header, current frame and current message live in the reader between calls.
 * A header sets up that state, payload bytes drain it, and the end of a frame hands a finished
 * message to the sink.
 */
#include "ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace loadgen {

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // close may overwrite errno, and the caller is promised the reason connect failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // Without this, small calls could be held back until earlier data is acknowledged, which would
    // distort latencies.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Blocks until the whole response header is in. The socket stays the caller's to close, also when
// this throws.
void upgrade(int fd, int port, const std::string& path, bool offer_compression, std::string& leftover) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (offer_compression) request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send the upgrade request");
    std::string answer;
    char buf[4096];
    std::size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("connection closed during the upgrade");
        answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0)
        throw std::runtime_error("upgrade refused: " + answer.substr(0, answer.find("\r\n")));
    // One recv may return the header together with the first frames.
    leftover = answer.substr(end + 4);
}

// The length takes the shortest of three forms: 73 bytes give a 6-byte header, 300 gives 8 (126,
// then 01 2C), and 65536 gives 14.
std::string frame_header(Opcode op, std::size_t length) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | op));
    if (length < 126) {
        h.push_back(static_cast<char>(0x80 | length));
    } else if (length < 65536) {
        h.push_back(static_cast<char>(0x80 | 126));
        h.push_back(static_cast<char>(length >> 8));
        h.push_back(static_cast<char>(length & 0xFF));
    } else {
        h.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    h.append(4, '\0');  // masking key 0: the payload stays as it is
    return h;
}

void append_frame(std::string& out, Opcode op, std::string_view payload) {
    out += frame_header(op, payload.size());
    out.append(payload);
}

struct FrameReader::Inflater {
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header, with a 32 KiB window.
    Inflater() { inflateInit2(&z, -15); }
    ~Inflater() { inflateEnd(&z); }
};

FrameReader::FrameReader(std::size_t keep_limit) : keep_limit_(keep_limit) {}
FrameReader::~FrameReader() = default;

// Inflates one compressed message (RFC 7692: the payload plus 00 00 FF FF is a deflate block).
std::string_view FrameReader::inflate(std::string_view compressed) {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    std::string input(compressed);
    // The explicit length is needed because the literal starts with NUL bytes.
    input.append("\x00\x00\xff\xff", 4);
    auto& z = inflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    inflated_.clear();
    char chunk[16384];
    do {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        // If the output ended exactly at a full chunk, the extra round finds nothing to do and
        // returns Z_BUF_ERROR, so that code is accepted.
        int rc = ::inflate(&z, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) throw std::runtime_error("cannot inflate a message");
        inflated_.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
    return inflated_;
}

// Parses a frame header from `pending_` once it is complete; false while bytes are missing.
bool FrameReader::parse_header() {
    if (pending_.size() < 2) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data());
    std::size_t need = 2;
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) need += 2;
    else if (len == 127) need += 8;
    const bool masked = h[1] & 0x80;
    if (masked) need += 4;
    if (pending_.size() < need) return false;
    if (len == 126) len = (std::uint64_t(h[2]) << 8) | h[3];
    else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    }
    fin_ = h[0] & 0x80;
    frame_op_ = static_cast<Opcode>(h[0] & 0x0F);
    // Control frames may arrive between the fragments of a message, so they leave its state
    // untouched.
    if (frame_op_ < op_close) {
        if (frame_op_ != op_continuation) {
            op_ = frame_op_;
            message_size_ = 0;
            kept_.clear();
            compressed_ = h[0] & 0x40;
            keep_ = true;
        }
        // Checked before the payload arrives: with a limit of 65536, fragments of 40000 and 30000
        // bytes drop the message at the second header. keep_ then stays false until a new message
        // starts.
        if (message_size_ + len > keep_limit_) {
            keep_ = false;
            kept_.clear();
        }
    } else {
        control_.clear();
    }
    remaining_ = len;
    in_frame_ = true;
    pending_.erase(0, need);
    return true;
}

// The views given to the sink point into the reader's buffers, so a sink must copy what it wants
// to keep.
void FrameReader::finish_frame(const Sink& sink) {
    in_frame_ = false;
    if (frame_op_ >= op_close) {
        sink(Message{frame_op_, control_, control_.size(), false});
        return;
    }
    if (!fin_) return;
    std::string_view payload = keep_ ? std::string_view(kept_) : std::string_view();
    if (compressed_ && keep_) payload = inflate(payload);
    sink(Message{op_, payload, message_size_, compressed_});
    kept_.clear();
}

void FrameReader::feed(std::string_view data, const Sink& sink) {
    std::size_t i = 0;
    while (i < data.size()) {
        if (!in_frame_) {
            // Fast path: a whole small unfragmented frame in the input is handed over in place.
            if (pending_.empty() && data.size() - i >= 2) {
                const auto* h = reinterpret_cast<const unsigned char*>(data.data() + i);
                const std::size_t len = h[1] & 0x7F;
                if ((h[0] & 0x80) && !(h[0] & 0x40) && (h[0] & 0x0F) != 0 && (h[0] & 0x0F) < op_close &&
                    !(h[1] & 0x80) && len < 126 && data.size() - i >= 2 + len) {
                    sink(Message{static_cast<Opcode>(h[0] & 0x0F), data.substr(i + 2, len), len, false});
                    i += 2 + len;
                    continue;
                }
            }
            // 14 bytes is the longest header: 2 + 8 of length + 4 of mask.
            const std::size_t take = std::min<std::size_t>(14, data.size() - i);
            pending_.append(data.substr(i, take));
            if (!parse_header()) {
                i += take;
                continue;
            }
            // Bytes copied past the header belong to the payload: give them back.
            const std::size_t surplus = pending_.size();
            pending_.clear();
            // For a 300-byte frame whose first 3 bytes came earlier, 14 more make 17; the header
            // takes 4, 13 are surplus, and i moves by 1.
            i += take - surplus;
            // An empty frame has no payload bytes to trigger its end below.
            if (remaining_ == 0) finish_frame(sink);
            continue;
        }
        const std::size_t take = std::min<std::size_t>(remaining_, data.size() - i);
        if (frame_op_ >= op_close) control_.append(data.substr(i, take));
        else {
            if (keep_) kept_.append(data.substr(i, take));
            message_size_ += take;
        }
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) finish_frame(sink);
    }
}

}  // namespace loadgen
