/*
 * Carries length-prefixed MessagePack values and open descriptors over a socket, and counts the
 * threads of the process. Frames rest on write_all and read_all, which loop until the whole buffer
 * has passed. A descriptor travels with a one-byte message on the same stream, so the receiver
 * must call receive_descriptor exactly where the peer sends one. After a failed frame the stream
 * may stand in the middle of a message and cannot be resumed.
 */
#include "websocket/process_pool/framing.hpp"

#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::detail {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // One call may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end; that is a failure even if part of the data has
        // arrived.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A job or an outcome larger than this is refused rather than allocated.
constexpr std::uint32_t max_frame_size = 256u * 1024 * 1024;

}  // namespace

bool write_frame(int fd, const Value& message) {
    std::string body = pack_msgpack(message);
    // Checked before the header goes out, so a refused message leaves the stream untouched. It
    // also ensures that the length fits 32 bits.
    if (body.size() > max_frame_size) return false;
    const auto n = static_cast<std::uint32_t>(body.size());
    // Highest byte first: a length of 300 is sent as 0, 0, 1, 44.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    return write_all(fd, header, 4) && write_all(fd, body.data(), body.size());
}

std::optional<Value> read_frame(int fd) {
    unsigned char header[4];
    if (!read_all(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | header[3];
    // The length comes from the peer, so it is bounded before it decides an allocation.
    if (n > max_frame_size) return std::nullopt;
    std::string body(n, '\0');
    if (!read_all(fd, body.data(), n)) return std::nullopt;
    try {
        return read_msgpack(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One byte of payload with room for one descriptor: the message both ends of a descriptor
// hand-over use. It points into itself, so it is neither copied nor moved.
struct DescriptorMessage {
    char byte = 'F';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    DescriptorMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool send_descriptor(int fd, int fd_to_pass) {
    DescriptorMessage m;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    // SCM_RIGHTS makes the kernel install a duplicate in the receiver; the sender's own descriptor
    // stays open and remains the sender's to close.
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd_to_pass, sizeof(int));
    ssize_t n;
    do n = ::sendmsg(fd, &m.msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

int receive_descriptor(int fd) {
    DescriptorMessage m;
    msghdr& msg = m.msg;
    ssize_t n;
    // Sets close-on-exec as the descriptor arrives, leaving no gap in which another thread's fork
    // and exec could inherit it.
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != 1) return -1;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS) return -1;
    int received;
    std::memcpy(&received, CMSG_DATA(cmsg), sizeof(int));
    return received;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The label is eight characters long, and stoi skips the blanks after it: "Threads:", a tab
    // and "1" give 1.
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace corvane::detail
