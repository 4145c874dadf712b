#pragma once
// A stream layer under the WebSocket stream that sends many messages with one system call.
//
// One write system call per message caps a server near 100k messages a second however fast
// the rest is. The connection's writer therefore frames every reply that is ready with
// synchronous writes, which this layer only appends to its batch, and then flushes the batch
// with one write. Each asynchronous write_some (the handshake, control frames, large messages)
// goes out whole and after everything appended before it, so what is sent and its order never
// change; only the number of system calls does. A composed write made of several calls (a
// message larger than asio's 64 KiB write step) is kept whole by its caller: Beast's write
// lock and the connection's single writer. Reads pass straight through, shown to a frame
// scanner when the connection has one; a read whose every byte the scanner took is not
// completed but made again once the replies are on their way, so the WebSocket stream above
// only wakes for bytes it must see.

#include "websocket/runtime/post_on_loop.hpp"
#include "websocket/transport/frame_scanner.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::detail {

/// Shows the first `n` bytes of `buffers`, just read, to `scanner`.
template <class Buffers>
void show_read(FrameScanner& scanner, const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0; ++it) {
        boost::asio::const_buffer b = *it;
        const std::size_t k = std::min(n, b.size());
        scanner.feed(static_cast<const std::uint8_t*>(b.data()), k);
        n -= k;
    }
}

/// Hands the first `n` bytes of `buffers`, just read, to `scanner`, which may take messages
/// from them when they lie in one piece; returns how many are left for the reader.
template <class Buffers>
std::size_t scan_read(FrameScanner& scanner, const Buffers& buffers, std::size_t n) {
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    if (first.size() >= n) return scanner.read_into(static_cast<std::uint8_t*>(first.data()), n);
    show_read(scanner, buffers, n);
    return n;
}

/// Completes a read after handing the bytes read to the stream's scanner; keeps the
/// associations (executor, allocator, cancellation slot) of the handler it wraps. When the
/// scanner took every byte, it reads on instead, a little later (see BatchingStream::read_later):
/// the reader has nothing to do with none.
template <class Scanning>
struct CompleteLater;

template <class Stream, class Buffers, class Handler>
struct ScanningHandler {
    Handler handler;
    Buffers buffers;
    Stream* stream;
    std::weak_ptr<int> alive;  // the stream's

    void operator()(boost::system::error_code ec, std::size_t n) {
        if (n > 0 && alive.lock()) {
            const std::uint64_t writes_before = stream->writes_started_;
            n = scan_read(*stream->scanner_, buffers, n);
            // The connection closes with the scanner's code; the stream must not see the frame.
            if (alive.lock() && stream->scanner_->violation()) ec = boost::asio::error::connection_aborted;
            // (Taking messages runs the connection's handlers, which may have closed it.)
            if (n == 0 && !ec && alive.lock()) return stream->read_later(std::move(*this), writes_before);
            // The stream answers a Close as soon as it sees it: the bytes that hold the client's
            // Close wait until the replies to the messages before it are written.
            if (n > 0 && !ec && alive.lock() && stream->scanner_->close_seen() && stream->scanner_->taker())
                return stream->scanner_->taker()->after_replies(
                    boost::asio::any_completion_handler<void()>(CompleteLater<ScanningHandler>{std::move(*this), n}));
        }
        std::move(handler)(ec, n);
    }
};

/// A read whose bytes the stream sees later.
template <class Scanning>
struct CompleteLater {
    Scanning read;
    std::size_t n;

    void operator()() {
        if (!read.alive.lock()) return std::move(read.handler)(boost::asio::error::operation_aborted, 0);
        std::move(read.handler)(boost::system::error_code(), n);
    }
};

/// A read waiting to be made again; kept in one place while it waits, as the handler it holds
/// is costly to move. It runs on the loop the handler belongs to, so a read it cannot make
/// completes the handler directly, with the error the socket's own cancellation gives.
template <class Scanning>
struct ReadAgain {
    Scanning read;

    void operator()() {
        if (!read.alive.lock() || !read.stream->next_.socket().is_open())  // closed while it waited
            return std::move(read.handler)(boost::asio::error::operation_aborted, 0);
        auto* stream = read.stream;
        stream->read_next(read.buffers, std::move(read));
    }
};

/// Decides whether the stream's next read of the socket waits: a connection with too much
/// waiting to be sent reads nothing more until it has gone out, so the peer feels TCP
/// back-pressure instead of the server holding ever more of its answers.
class ReadGate {
public:
    virtual bool reads_held() const = 0;

protected:
    ~ReadGate() = default;
};

template <class Next>
class BatchingStream {
    using error_code = boost::system::error_code;
    template <class, class, class>
    friend struct ScanningHandler;
    template <class>
    friend struct ReadAgain;
    using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

public:
    using next_layer_type = Next;
    using lowest_layer_type = typename Next::socket_type;  // what asio's TLS stream asks for
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit BatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    /// Bytes appended and not yet handed to the socket.
    std::size_t batched_bytes() const { return pending_.size(); }
    /// True when nothing is batched and no write is under way.
    bool idle() const { return !busy_ && pending_.empty() && waiters_.empty(); }

    /// Shows every byte read from here on to `scanner`, which must outlive this stream's reads.
    void scan_reads(FrameScanner* scanner) { scanner_ = scanner; }

    /// Asks `gate`, which must outlive this stream's reads, before each read of the socket; a
    /// read it holds waits for `release_read`.
    void gate_reads(const ReadGate* gate) { gate_ = gate; }
    bool holds_read() const { return held_read_ != nullptr; }
    /// Makes the read the gate held, if any (asking the gate again).
    void release_read() {
        if (!held_read_) return;
        auto read = std::move(held_read_);  // the read may be held again meanwhile
        read->make();
    }

    /// From here on reads and writes skip the layer below and go to its socket: for when that
    /// layer's own time-out is no longer in use.
    void use_socket() { on_socket_ = true; }

    /// Makes the socket non-blocking, for flush_now. Only for a layer above that never reads
    /// synchronously when the socket may be empty (a synchronous read would fail at once).
    void allow_flush_now() {
        error_code ec;
        next_.socket().non_blocking(true, ec);
        flush_now_allowed_ = on_socket_ && !ec;
    }

    /// Copies what each asynchronous write is given instead of writing it from the caller's
    /// buffers: for a layer above that reuses its buffers for the next write before the last
    /// one completes, as a TLS stream does when a synchronous write follows an asynchronous one.
    void copy_writes() { copy_writes_ = true; }

    /// Writes what is batched at once, as far as the socket takes it without waiting, when no
    /// write is under way or waited for; true when nothing batched is left. A flush done this
    /// way needs no operation of the loop's, no handler and no turn for its completion; what
    /// the socket did not take (or an error, which the next write meets again) is left for
    /// async_flush. Without allow_flush_now it leaves everything to async_flush.
    bool flush_now() {
        if (!flush_now_allowed_ || busy_ || !waiters_.empty()) return false;
        if (pending_.empty()) return true;
        ++writes_started_;
        error_code ec;
        const std::size_t n = next_.socket().write_some(boost::asio::buffer(pending_), ec);
        if (n == pending_.size()) {
            reuse_or_release(pending_);
            return true;
        }
        pending_.erase(0, n);
        return false;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        const std::size_t n = next_.read_some(buffers, ec);
        if (scanner_) show_read(*scanner_, buffers, n);
        return n;
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                using H = std::decay_t<decltype(handler)>;
                if (!scanner_) read_next(b, std::move(handler));
                else read_next(b, ScanningHandler<BatchingStream, Buffers, H>{std::move(handler), b, this, alive_});
            },
            token, buffers);
    }

    /// Appends to the batch; nothing reaches the socket before the next flush.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        return append(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return append(buffers);
    }

    /// Writes `buffers` whole, after everything appended before; completes once they are written.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { start_write(b, Handler(std::move(handler))); }, token, buffers);
    }

    /// Completes once every byte appended before it has been written.
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler) {
                if (idle()) {
                    boost::asio::post(next_.get_executor(),
                                      [h = Handler(std::move(handler))]() mutable { std::move(h)(error_code{}, 0); });
                    return;
                }
                if (batch_under_way_ && pending_.empty() && waiters_.empty()) {
                    // Everything appended is in the write under way.
                    writing_waiters_.push_back({Handler(std::move(handler)), 0});
                    return;
                }
                waiters_.push_back({Handler(std::move(handler)), 0});
                start_batch();
            },
            token);
    }

private:
    // The replies to the messages a read brought are written at the end of its turn, or on a
    // later one. Reading again right away would find the socket empty, as the peer has not seen
    // them yet: a system call for nothing after every batch. So the read waits for the turn after
    // the one in which the stream's next write starts, when the peer has had the time to
    // answer, and mostly finds its next messages. When no write starts within two turns (a
    // reply that comes later, or none), it reads on the third. The read is only made later,
    // never left out, so nothing that arrives meanwhile (the end of the stream included) can
    // go unseen.
    static constexpr int turns_waiting_for_a_write = 2;

    // `writes_before`: the writes started before the read's messages were taken; when a write
    // started meanwhile (their replies, written at the end of the read's turn), the next turn
    // is the one to read in.
    template <class Scanning>
    void read_later(Scanning&& read, std::uint64_t writes_before) {
        const int turns = writes_started_ != writes_before ? 0 : turns_waiting_for_a_write;
        wait_to_read(boost::asio::any_completion_handler<void()>(ReadAgain<std::decay_t<Scanning>>{std::move(read)}),
                     writes_started_, turns);
    }

    void wait_to_read(boost::asio::any_completion_handler<void()> read, std::uint64_t writes_before, int turns_left) {
        post_on_loop(next_.get_executor(), [this, alive = std::weak_ptr<int>(alive_), read = std::move(read),
                                            writes_before, turns_left]() mutable {
            if (!alive.lock()) return std::move(read)();  // which ends it
            if (writes_started_ != writes_before) turns_left = std::min(turns_left, 1);
            if (turns_left > 0) return wait_to_read(std::move(read), writes_started_, turns_left - 1);
            std::move(read)();
        });
    }

    template <class Buffers, class H>
    void read_next(const Buffers& buffers, H&& handler) {
        const Buffers b = buffers;  // `buffers` may lie in the handler that moves into the operation
        if (gate_ && gate_->reads_held()) {
            auto make = [this, b, h = std::forward<H>(handler)]() mutable { read_next(b, std::move(h)); };
            held_read_ = std::make_unique<HeldReadOf<decltype(make)>>(std::move(make));
            return;
        }
        if (on_socket_) next_.socket().async_read_some(b, std::forward<H>(handler));
        else next_.async_read_some(b, std::forward<H>(handler));
    }

    template <class Buffers, class H>
    void write_next(const Buffers& buffers, H&& handler) {
        if (on_socket_) boost::asio::async_write(next_.socket(), buffers, std::forward<H>(handler));
        else boost::asio::async_write(next_, buffers, std::forward<H>(handler));
    }

    struct Waiter {
        Handler handler;
        std::size_t bytes;
    };

    // A read the gate holds, with its handler, to be made later.
    struct HeldRead {
        virtual ~HeldRead() = default;
        virtual void make() = 0;
    };
    template <class Make>
    struct HeldReadOf : HeldRead {
        explicit HeldReadOf(Make&& m) : make_read(std::move(m)) {}
        void make() override { make_read(); }
        Make make_read;
    };

    // Appends every buffer or, when memory runs out, none: a frame is never left half in the batch.
    template <class Buffers>
    std::size_t append(const Buffers& buffers) {
        pending_.reserve(pending_.size() + boost::asio::buffer_size(buffers));
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b = *it;
            pending_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }

    template <class Buffers>
    void start_write(const Buffers& buffers, Handler handler) {
        if (idle() && !copy_writes_) {
            // Nothing in front of it: written straight from the caller's buffers, without a copy.
            busy_ = true;
            ++writes_started_;
            write_next(buffers, [this, alive = std::weak_ptr<int>(alive_), h = std::move(handler)](
                                    error_code ec, std::size_t n) mutable {
                if (alive.lock()) {
                    busy_ = false;
                    if (!waiters_.empty()) start_batch();
                }
                std::move(h)(ec, n);
            });
            return;
        }
        const std::size_t n = append(buffers);
        waiters_.push_back({std::move(handler), n});
        start_batch();
    }

    // Writes what is batched with one write, unless a write is under way (its completion
    // starts the next batch). Everyone waiting for these bytes completes together.
    void start_batch() {
        if (busy_ || (pending_.empty() && waiters_.empty())) return;
        busy_ = true;
        batch_under_way_ = true;
        ++writes_started_;
        writing_.swap(pending_);
        pending_.clear();
        writing_waiters_.swap(waiters_);
        waiters_.clear();
        write_next(boost::asio::buffer(writing_), [this, alive = std::weak_ptr<int>(alive_)](error_code ec, std::size_t) {
            if (!alive.lock()) return;  // gone with the connection, waiters too
            auto done = std::move(writing_waiters_);
            writing_waiters_ = std::move(spare_waiters_);
            busy_ = false;
            batch_under_way_ = false;
            reuse_or_release(writing_);
            // Bytes appended without anyone waiting for them wait for their flush, so that
            // the writer above can gather more with them.
            if (!waiters_.empty()) start_batch();
            for (auto& w : done) std::move(w.handler)(ec, ec ? 0 : w.bytes);
            if (!alive.lock()) return;  // a waiter may have closed the connection
            done.clear();
            spare_waiters_ = std::move(done);  // its room serves a later batch
        });
    }

    // A batch's buffer serves the next batch while it is small; one that a burst made large
    // goes back to the allocator once written, so that a connection holds little between bursts.
    static constexpr std::size_t kept_batch_capacity = 16 * 1024;
    static void reuse_or_release(std::string& buffer) {
        if (buffer.capacity() > kept_batch_capacity) std::string().swap(buffer);
        else buffer.clear();
    }

    Next next_;
    std::string pending_;   // appended, not yet handed to the socket
    std::string writing_;   // the batch being written
    std::vector<Waiter> waiters_;          // complete when `pending_` has been written
    std::vector<Waiter> writing_waiters_;  // complete when `writing_` has been written
    std::vector<Waiter> spare_waiters_;    // empty, kept for its room
    bool busy_ = false;             // a write is under way
    bool batch_under_way_ = false;  // ... and it is `writing_`
    bool on_socket_ = false;
    bool flush_now_allowed_ = false;
    bool copy_writes_ = false;
    std::uint64_t writes_started_ = 0;  // for reads that wait for the next write
    FrameScanner* scanner_ = nullptr;
    const ReadGate* gate_ = nullptr;
    std::unique_ptr<HeldRead> held_read_;  // a read the gate holds
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // completions check it before touching *this
};

/// The WebSocket close tears down the layer below, once everything batched has been written.
template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

/// How long, and for how many bytes, a closing connection goes on reading what the peer still
/// sends before it closes the socket. Closing a socket with unread data makes the kernel answer
/// with a reset, which can overtake the Close frame sent just before (a client still sending
/// an over-size message would see 1006 rather than 1009).
inline constexpr std::chrono::seconds drain_time{3};
inline constexpr std::uint64_t drain_bytes = 64ull << 20;

/// The server's side of closing the connection under a WebSocket: its sending side shut down,
/// what the peer sends read and dropped until the peer closes its side, `drain_bytes` have
/// come or `drain_time` has passed, then the socket closed. (The library's own version stops
/// reading after the first read that finds data.)
template <class Handler>
class Drain : public std::enable_shared_from_this<Drain<Handler>> {
public:
    Drain(boost::asio::ip::tcp::socket& socket, Handler handler)
        : socket_(socket), timer_(socket.get_executor()), handler_(std::move(handler)) {}

    void start() {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        timer_.expires_after(drain_time);
        timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->socket_.cancel();
        });
        read();
    }

private:
    void read() {
        socket_.async_read_some(boost::asio::buffer(room_), [self = this->shared_from_this()](
                                                                 boost::system::error_code ec, std::size_t n) {
            self->left_ -= std::min<std::uint64_t>(n, self->left_);
            if (!ec && self->left_ > 0) return self->read();
            self->timer_.cancel();
            boost::system::error_code ignored;
            self->socket_.close(ignored);
            std::move(self->handler_)(boost::system::error_code());
        });
    }

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    Handler handler_;
    std::uint64_t left_ = drain_bytes;
    std::array<char, 16 * 1024> room_;
};

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type, BatchingStream<Next>& stream, TeardownHandler&& handler) {
    stream.async_flush([&stream, h = std::forward<TeardownHandler>(handler)](boost::system::error_code,
                                                                            std::size_t) mutable {
        auto& socket = boost::beast::get_lowest_layer(stream.next_layer()).socket();
        std::make_shared<Drain<std::decay_t<TeardownHandler>>>(socket, std::move(h))->start();
    });
}

}  // namespace corvane::detail

template <template <class, class> class Associator, class Stream, class Buffers, class Handler, class Default>
struct boost::asio::associator<Associator, corvane::detail::ScanningHandler<Stream, Buffers, Handler>, Default>
    : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(
        const corvane::detail::ScanningHandler<Stream, Buffers, Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const corvane::detail::ScanningHandler<Stream, Buffers, Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};
