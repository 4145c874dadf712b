#pragma once
// One WebSocket connection over Beast, plain (Stream = PlainLayers) or over TLS
// (Stream = TlsLayers): opening handshake with the origin check and the compression choice, a
// read loop that hands each complete message to the handler's `start_message` and reads on at
// once (on plain connections, every message already received whole is read in the same turn),
// one writer that sends what is queued in batches (one system call for all the small messages
// that are ready), and our own ping timer with a pong deadline. Included only by the
// transport's .cpp files.

#include "websocket/runtime/spawn.hpp"
#include "websocket/transport/batching_stream.hpp"
#include "websocket/transport/connection_config.hpp"
#include "websocket/transport/frame_header.hpp"
#include "websocket/transport/frame_scanner.hpp"
#include "websocket/transport/offers.hpp"
#include "websocket/transport/weak_transport.hpp"
#include "util/log_safe.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/deque.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

/// The logger of the WebSocket layer.
const log::Logger& transport_logger();

/// Logs an exception that escaped a handler's message task or its `start_message` (none when
/// it was cancelled).
void log_message_failure(std::exception_ptr e);

/// "tcp:HOST:PORT" for a connected socket (IPv6 hosts without brackets).
std::string peer_text(const boost::asio::ip::tcp::socket& socket);

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Frame size of compressed messages on connections without fragmentation: Beast writes a
/// compressed message as frames of at most its write buffer, so a large buffer keeps them few.
inline constexpr std::size_t compressed_frame_size = 64 * 1024;

/// Messages shorter than this go out uncompressed on a compressed connection, as the RFC lets
/// each message choose: deflating them saves next to nothing, and a connection that sends only
/// such messages never sets up its compressor (over 64 KiB of state).
inline constexpr std::size_t compression_threshold = 1024;

/// How long a client's Close waits for the replies to the messages before it.
inline constexpr std::chrono::seconds close_wait_time{3};

/// What the `Server` header of the handshake's response says.
inline constexpr const char* server_name = "corvane";

/// The largest read buffer a connection keeps between messages.
inline constexpr std::size_t reused_read_buffer_size = 4096;

/// The layers under the WebSocket stream.
using PlainLayers = BatchingStream<beast::tcp_stream>;
using TlsLayers = beast::ssl_stream<BatchingStream<beast::tcp_stream>>;

struct CloseInfo {
    bool wasClean = false;
    int code = 1006;  // abnormal closure: no close frame was exchanged
    std::string reason;
};

template <class Stream>
class WsSession : public Transport,
                  public Closable,
                  public MessageTaker,
                  public ReadGate,
                  public std::enable_shared_from_this<WsSession<Stream>> {
    static constexpr bool is_tls = !std::is_same_v<Stream, PlainLayers>;
    using Ptr = std::shared_ptr<WsSession>;

public:
    template <class... StreamArgs>
    WsSession(std::shared_ptr<const ConnectionConfig> config, std::shared_ptr<ConnectionSet> live, std::string peer,
              StreamArgs&&... stream_args)
        : ws_(std::forward<StreamArgs>(stream_args)...),
          executor_(ws_.get_executor()),
          config_(std::move(config)),
          live_(std::move(live)),
          peer_(std::move(peer)),
          scanner_(config_->max_message_size),
          ping_timer_(executor_),
          pong_deadline_(executor_),
          replies_out_(executor_),
          overload_timer_(executor_) {}

    ~WsSession() override {
        if (handle_) handle_->detach();
    }

    // ---- Transport ----------------------------------------------------------------------
    void sendMessage(std::string payload, bool isBinary) override {
        if (!open_) throw Disconnected("connection closed");
        if (overloaded_) return;  // closing: nothing more goes behind the close frame
        ++messages_sent_;
        if (frames_at_once(payload.size())) {
            // Framed into the batch now: the payload's memory is free again before the next
            // reply asks for some. Once the WebSocket is closing, nothing more is sent.
            if (ws_.is_open()) {
                append_frame(payload, isBinary);
                framed_bytes_ += payload.size();
                frames_pending_ = true;
            }
        } else {
            queued_bytes_ += payload.size();
            queue_.push_back({std::move(payload), isBinary});
        }
        if (queued_bytes() > config_->outgoing_limit) watch_overload();
        if (writer_ == Writer::idle && !handing_over_) schedule_writer();
    }
    bool isOpen() const override { return open_; }
    std::string peer() const override { return peer_; }
    std::size_t queued_bytes() const override { return queued_bytes_ + framed_bytes_ + in_flight_bytes_; }
    boost::asio::any_io_executor get_executor() const override { return executor_; }

    // ---- Closable -----------------------------------------------------------------------
    void abort() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        batching_layer().release_read();  // which fails now, ending the read loop
    }
    // The read loop ends when the client's Close frame answers this one.
    void go_away() override {
        if (!open_ || !ws_.is_open() || going_away_) return abort();
        going_away_ = true;
        ws_.async_close(websocket::close_code::going_away, [self = this->shared_from_this()](beast::error_code) {});
    }

    // ---- ReadGate -----------------------------------------------------------------------
    bool reads_held() const override { return !overloaded_ && (!held_.empty() || over_high_water()); }

    // ---- MessageTaker (plain connections) -----------------------------------------------
    bool taking() const override {
        return open_ && ws_.is_open() && beast::get_lowest_layer(ws_).socket().is_open();
    }
    void take(Payload payload, bool binary) override { hand_over(std::move(payload), binary); }
    void taken_all() override { write_replies(); }
    void after_replies(boost::asio::any_completion_handler<void()> then) override {
        after_replies_.push_back(std::move(then));
        if (!replies_pending()) return run_after_replies();
        if (after_replies_.size() > 1) return;
        replies_out_.expires_after(close_wait_time);
        replies_out_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->run_after_replies();
        });
    }

    /// Serves the connection from the handshake to its close.
    static Task<void> serve(Ptr self) {
        self->live_->add(self.get());
        CloseInfo info;
        try {
            self->handler_ = self->config_->make_handler();
            self->handle_ = std::make_shared<WeakTransport>(self, self->peer_, self->executor_);
            self->handler_->attach(self->handle_);
            if (co_await self->handshake()) {
                self->open_ = true;
                self->writer_ = Writer::idle;
                if (self->config_->ping_interval > 0)
                    spawn_logged(self->executor_, transport_logger(), "WebSocket pings", ping_loop(self));
                info = co_await self->read_loop();
            }
        } catch (const std::exception& e) {
            transport_logger()->error("Connection {} failed: {}", self->peer_, describe(e));
        }
        self->finish(std::move(info));
    }

private:
    struct Outgoing {
        std::string payload;
        bool binary;
    };

    Task<bool> handshake() {
        auto& tcp = beast::get_lowest_layer(ws_);
        tcp.expires_after(handshake_timeout);
        if constexpr (is_tls) {
            auto [ec] = co_await ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::server, use_tuple);
            if (ec) co_return fail("TLS handshake", ec);
        }
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(upgrade_header_limit);
        auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, parser, use_tuple);
        if (ec) co_return fail("upgrade request", ec);
        auto request = parser.release();
        auto origin = request.find(http::field::origin);
        if (!origin_allowed(*config_, origin != request.end(), std::string(request[http::field::origin]))) {
            co_await refuse_origin(request);
            co_return false;
        }
        if (websocket::is_upgrade(request) && !valid_key(request[http::field::sec_websocket_key])) {
            co_await refuse(request, http::status::bad_request, "bad Sec-WebSocket-Key\n");
            co_return false;
        }
        configure(request);
        tcp.expires_never();  // from here on the WebSocket stream keeps its own time-outs
        batching_layer().use_socket();
        if constexpr (is_tls) batching_layer().copy_writes();  // the writer's synchronous writes reuse its buffer
        auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
        if (accept_ec) co_return fail("WebSocket handshake", accept_ec);
        batching_layer().gate_reads(this);
        if constexpr (!is_tls) {
            batching_layer().allow_flush_now();
            batching_layer().scan_reads(&scanner_);
            scanner_.take_messages(this);
        }
        co_return true;
    }

    bool fail(const char* what, const beast::error_code& ec) {
        transport_logger()->debug("{} with {} failed: {}", what, peer_, ec.message());
        return false;
    }

    Task<void> refuse_origin(const http::request<http::empty_body>& request) {
        transport_logger()->info("Refusing {}: origin '{}' not allowed", peer_,
                                 log_safe(std::string_view(request[http::field::origin])));
        co_await refuse(request, http::status::forbidden, "origin not allowed\n");
    }

    Task<void> refuse(const http::request<http::empty_body>& request, http::status status, const char* text) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, server_name);
        response.set(http::field::content_type, "text/plain");
        response.body() = text;
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(ws_.next_layer(), response, use_tuple);
    }

    // A key is the base64 form of 16 bytes: 22 digits, the last with its low four bits zero
    // (one of "AQgw"), and "==".
    static bool valid_key(beast::string_view key) {
        static constexpr std::string_view digits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        if (key.size() != 24 || key.substr(22) != "==") return false;
        for (std::size_t i = 0; i < 22; ++i)
            if (digits.find(key[i]) == std::string_view::npos) return false;
        return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
    }

    // The options of this connection, and the compression chosen from the client's offers:
    // the accepted offer becomes the only one Beast negotiates.
    void configure(http::request<http::empty_body>& request) {
        websocket::permessage_deflate pmd;
        pmd.server_enable = false;
        if (config_->compression_accept) {
            try {
                auto accepted = config_->compression_accept(
                    parse_offers(std::string_view(request[http::field::sec_websocket_extensions])));
                if (accepted && accepted->offer.is_permessage_deflate()) {
                    pmd.server_enable = true;
                    request.set(http::field::sec_websocket_extensions, accepted->offer.text());
                }
            } catch (const std::exception& e) {
                transport_logger()->error("Compression accept callback failed: {}", describe(e));
            }
        }
        ws_.set_option(pmd);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, server_name); }));
        frames_written_here_ = !is_tls && !pmd.server_enable && config_->fragment_size == 0;
        ws_.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
        ws_.read_message_max(config_->max_message_size);
        ws_.auto_fragment(config_->fragment_size > 0);
        if (config_->fragment_size > 0) ws_.write_buffer_bytes(config_->fragment_size);
        else if (pmd.server_enable) ws_.write_buffer_bytes(compressed_frame_size);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            pong_received_ = true;
            pong_deadline_.cancel();
        });
    }

    Task<CloseInfo> read_loop() {
        // The stream's asynchronous read first makes room for a whole TCP frame; that room is
        // kept from one read to the next rather than asked of the allocator for every message.
        Payload buffer_space;
        for (;;) {
            buffer_space.clear();
            auto buffer = boost::asio::dynamic_buffer(buffer_space);
            if constexpr (!is_tls) {
                if (scanner_.close_seen()) co_await replies_written();
            }
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            if (ec) co_return co_await closed_by(ec);
            deliver(take_message(buffer_space));
            // The messages that came in with it are read now: the stream's asynchronous read
            // would take a turn of the loop for each. Only messages the scanner saw arrive
            // whole and valid qualify, so this read neither waits nor fails.
            for (std::int64_t size; (size = ready_message_size()) >= 0;) {
                Payload next;
                const auto limit = static_cast<std::size_t>(size) + 1;  // room for an empty message's read
                next.reserve(limit);
                auto into = boost::asio::dynamic_buffer(next, limit);
                ws_.read(into, ec);
                if (ec) co_return close_info(ec);
                deliver(std::move(next));
            }
            write_replies();
        }
    }

    // A small message leaves the read buffer as a copy of its own size, so the buffer's room
    // serves the next read; a large one is handed over whole, without a copy.
    static Payload take_message(Payload& buffer_space) {
        if (buffer_space.size() > reused_read_buffer_size) return std::exchange(buffer_space, Payload());
        Payload message(buffer_space.begin(), buffer_space.end());
        if (buffer_space.capacity() > reused_read_buffer_size) buffer_space = Payload();
        return message;
    }

    // The stream answers a Close as soon as it reads it, and sends nothing after its answer: the
    // client's Close is read only once the replies to the messages before it are written, or
    // `close_wait_time` has passed.
    bool replies_pending() const {
        return (writer_ != Writer::idle && writer_ != Writer::stopped) || !queue_.empty() || frames_pending_;
    }

    Task<void> replies_written() {
        if (!replies_pending()) co_return;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) { after_replies(boost::asio::any_completion_handler<void()>(std::move(handler))); },
            boost::asio::use_awaitable);
    }

    void run_after_replies() {
        replies_out_.cancel();
        for (auto& then : std::exchange(after_replies_, {})) boost::asio::post(executor_, std::move(then));
    }

    std::int64_t ready_message_size() const {
        if constexpr (is_tls) return -1;
        else return open_ && beast::get_lowest_layer(ws_).socket().is_open() ? scanner_.ready_message_size() : -1;
    }

    void deliver(Payload payload) {
        if constexpr (!is_tls) scanner_.message_read();
        hand_over(std::move(payload), ws_.got_binary());
    }

    // A connection with more than its high-water mark waiting to be sent takes no new
    // message: the ones already received wait, in order, and the socket is not read (see
    // reads_held) until enough has gone out.
    bool over_high_water() const { return queued_bytes() > config_->outgoing_high_water; }

    void hand_over(Payload payload, bool binary) {
        if (!held_.empty() || over_high_water()) {
            held_.push_back({std::move(payload), binary});
            return;
        }
        hand_over_now(std::move(payload), binary);
    }

    // After a write: the messages held while too much waited are handed over one by one
    // while the queue stays under its mark, then the socket is read again. In a turn of its
    // own, as the write's completion may lie within a hand-over.
    void resume_reading() {
        if (resume_posted_ || (held_.empty() && !batching_layer().holds_read()) || over_high_water()) return;
        resume_posted_ = true;
        post_on_loop(executor_, [self = this->shared_from_this()] {
            self->resume_posted_ = false;
            while (self->open_ && !self->held_.empty() && !self->over_high_water()) {
                Incoming message = std::move(self->held_.front());
                self->held_.pop_front();
                self->hand_over_now(std::move(message.payload), message.binary);
            }
            if (self->open_) self->write_replies();
            if (self->open_) self->batching_layer().release_read();
        });
    }

    // More than the limit is waiting: held for the overload time, the connection is closed.
    void watch_overload() {
        if (overload_watched_ || overloaded_) return;
        overload_watched_ = true;
        overload_timer_.expires_after(seconds(config_->overload_time()));
        overload_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            self->overload_watched_ = false;
            if (ec || !self->open_ || self->overloaded_) return;
            if (self->queued_bytes() > self->config_->outgoing_limit) self->close_overloaded();
        });
    }

    // What was not framed yet is dropped and a close frame follows what is on its way; a peer
    // that still reads nothing is dropped after the overload time again.
    void close_overloaded() {
        transport_logger()->warn("Closing {}: {} bytes waited to be sent for more than {}s (limit {}); close 1008",
                                 peer_, queued_bytes(), config_->overload_time(), config_->outgoing_limit);
        overloaded_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        held_.clear();
        batching_layer().release_read();  // the peer's close frame must be read
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "too much waiting to be sent"),
                        [self = this->shared_from_this()](beast::error_code) {});
        overload_timer_.expires_after(seconds(config_->overload_time()));
        overload_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec && self->open_) self->abort();
        });
    }

    static std::chrono::steady_clock::duration seconds(double s) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    }

    // The replies sent while a message is handed over wait for the last message of its read
    // and go out with the others then (write_replies).
    void hand_over_now(Payload payload, bool binary) {
        struct HandingOver {
            bool& flag;
            explicit HandingOver(bool& f) : flag(f) { flag = true; }
            ~HandingOver() { flag = false; }
        } handing_over(handing_over_);
        try {
            handler_->start_message(executor_, std::move(payload), binary);
        } catch (...) {
            log_message_failure(std::current_exception());
        }
    }

    // The code of a failure after which the stream sent no Close frame of its own: invalid
    // compressed data, or a frame the scanner found breaking the protocol. 0 for any other.
    std::uint16_t unanswered_code(const beast::error_code& ec) const {
        if constexpr (is_tls) return 0;
        else {
            if (scanner_.violation() != 0) return scanner_.violation();
            if (ec.category() == beast::zlib::make_error_code(beast::zlib::error::stream_error).category()) return 1007;
            return 0;
        }
    }

    // How the read side ended. When the stream failed without a Close frame, this side sends
    // one with the code of the failure and closes as the stream would have: the code reaches a
    // client that is still sending (see Drain).
    Task<CloseInfo> closed_by(const beast::error_code& ec) {
        if constexpr (!is_tls) {
            if (const std::uint16_t code = unanswered_code(ec)) {
                // A large message cut off midway by the failure cannot be followed by a frame.
                if (writer_ != Writer::writing_large) {
                    const std::uint8_t frame[4] = {0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                                   static_cast<std::uint8_t>(code & 0xff)};
                    batching_layer().write_some(boost::asio::buffer(frame));
                }
                co_await boost::asio::async_initiate<decltype(use_tuple), void(beast::error_code)>(
                    [this](auto handler) { async_teardown(beast::role_type::server, ws_.next_layer(), std::move(handler)); },
                    use_tuple);
            }
        }
        co_return close_info(ec);
    }

    CloseInfo close_info(const beast::error_code& ec) const {
        if (ec != websocket::error::closed) return {false, 1006, ec.message()};
        const auto& reason = ws_.reason();
        // A close frame without a status code reads as 1005 (RFC 6455, 7.1.5).
        int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
        return {true, code, std::string(reason.reason.data(), reason.reason.size())};
    }

    // The writer is a chain of callbacks on the loop, not a coroutine: a batch then costs no
    // coroutine frames and no channel operations. The replies sent while the messages of a
    // read are handed over are written after the last of them, in the same turn
    // (`write_replies`). Any other message sent while the writer is idle schedules a turn of the
    // loop (`on_writer_turn`); that turn, and every turn after it for as long as the turn
    // before added messages, lets the work that is ready on the loop run first, so that what
    // is sent meanwhile goes out together.
    //
    // A small message on a connection whose frames are written here is framed into the batch
    // as soon as it is sent, unless messages wait in the queue ahead of it or a large one is
    // being written (whose pieces must not be split by other frames); the queue holds the
    // rest, and the next write frames it.
    bool frames_at_once(std::size_t size) const {
        return frames_written_here_ && size <= batch_copy_limit && queue_.empty() &&
               (writer_ == Writer::idle || writer_ == Writer::scheduled || writer_ == Writer::flushing);
    }

    void schedule_writer() {
        writer_ = Writer::scheduled;
        sent_at_turn_ = messages_sent_;
        post_on_loop(executor_, [self = this->shared_from_this()] { self->on_writer_turn(); });
    }

    void on_writer_turn() {
        if (!open_) {
            writer_ = Writer::idle;
            return;
        }
        if (messages_sent_ != sent_at_turn_ && gather_rounds_++ < max_gather_rounds &&
            queued_bytes_ + framed_bytes_ < batch_flush_bytes) {
            schedule_writer();
            return;
        }
        gather_rounds_ = 0;
        write_or_stop(Completion::a_turn_later);
    }

    // After the messages of one read have been handed over: the replies they sent go out now,
    // unless a write is under way (whose completion schedules the writer) or the writer's turn
    // is scheduled already; that turn takes them along without gathering longer for them.
    void write_replies() {
        if (!open_) return;
        if (writer_ == Writer::scheduled) sent_at_turn_ = messages_sent_;
        if (writer_ != Writer::idle || (!frames_pending_ && queue_.empty())) return;
        write_or_stop(Completion::at_once);
    }

    // How a batch that the socket takes at once completes.
    enum class Completion {
        at_once,      // replies: nothing else is on its way
        a_turn_later  // the writer's turn: what is sent meanwhile (a stream's next rows)
                      // then gathers for the next batch
    };

    void write_or_stop(Completion completion) {
        try {
            write_queued(completion);
        } catch (const std::exception& e) {
            transport_logger()->error("WebSocket writer of {} failed: {}", peer_, describe(e));
            stop_writer();
        }
    }

    // After a write: the messages queued meanwhile go out after a turn of the loop.
    void written(const beast::error_code& ec) {
        in_flight_bytes_ = 0;
        if (writer_ != Writer::flushing && writer_ != Writer::writing_large) return;  // stopped meanwhile
        if (ec) return fail_write(ec);
        writer_ = Writer::idle;
        if (open_ && (frames_pending_ || !queue_.empty())) schedule_writer();
        else if (!after_replies_.empty()) run_after_replies();
        if (open_) resume_reading();
    }

    // A failed writer sends nothing more; the read side sees the socket closed.
    void stop_writer() {
        writer_ = Writer::stopped;
        run_after_replies();
        abort();
    }

    BatchingStream<beast::tcp_stream>& batching_layer() {
        if constexpr (is_tls) return ws_.next_layer().next_layer();
        else return ws_.next_layer();
    }

    // Sends what is framed and what is queued: the small messages at the front of the queue
    // join the frames in the batch, which is flushed with one write; a large message goes out
    // from its own buffer. Once the WebSocket is closing, nothing more is sent.
    void write_queued(Completion completion) {
        beast::error_code ec;
        std::size_t batched = std::exchange(framed_bytes_, 0);
        bool framed = std::exchange(frames_pending_, false);  // an empty message still has a frame to send
        in_flight_bytes_ = batched;
        while (!queue_.empty() && queue_.front().payload.size() <= batch_copy_limit && batched < batch_flush_bytes) {
            Outgoing& message = queue_.front();
            queued_bytes_ -= message.payload.size();
            if (ws_.is_open()) {
                if (frames_written_here_) {
                    append_frame(message.payload, message.binary);
                } else {
                    ws_.binary(message.binary);
                    ws_.compress(message.payload.size() >= compression_threshold);
                    ws_.write(boost::asio::buffer(message.payload), ec);
                    if (ec) return fail_write(ec);
                }
                batched += message.payload.size();
                in_flight_bytes_ = batched;
                framed = true;
            }
            queue_.pop_front();
        }
        writer_ = Writer::flushing;
        if (framed) {
            if (batching_layer().flush_now()) {
                if (completion == Completion::at_once) return written({});
                return post_on_loop(executor_, [self = this->shared_from_this()] { self->written({}); });
            }
            batching_layer().async_flush(
                [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
            return;
        }
        if (queue_.empty() || queue_.front().payload.size() <= batch_copy_limit) return written({});
        writing_ = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= writing_.payload.size();
        if (!ws_.is_open()) return written({});
        writer_ = Writer::writing_large;
        in_flight_bytes_ = writing_.payload.size();
        ws_.binary(writing_.binary);
        ws_.compress(writing_.payload.size() >= compression_threshold);
        ws_.async_write(boost::asio::buffer(writing_.payload),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_.payload = std::string();
                            self->written(ec);
                        });
    }

    // A message that goes out as one plain frame needs none of the stream's work: its header
    // and payload are appended to the batch as they are. The stream's own writes (control
    // frames, large messages) go through the same batch, so the order on the wire holds.
    void append_frame(const std::string& payload, bool binary) {
        std::uint8_t header[max_frame_header_size];
        const std::size_t n = server_frame_header(header, binary, payload.size());
        const std::array<boost::asio::const_buffer, 2> frame{boost::asio::buffer(header, n),
                                                              boost::asio::buffer(payload)};
        batching_layer().write_some(frame);
    }

    void fail_write(const beast::error_code& ec) {
        transport_logger()->debug("Write to {} failed: {}", peer_, ec.message());
        stop_writer();
    }

    static Task<void> ping_loop(Ptr self) {
        using Seconds = std::chrono::duration<double>;
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            Seconds(self->config_->ping_interval));
        const auto timeout =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(self->config_->ping_timeout));
        while (self->open_) {
            self->ping_timer_.expires_after(interval);
            co_await self->ping_timer_.async_wait(use_tuple);
            if (!self->open_) co_return;
            self->pong_received_ = false;
            // The deadline starts once the ping is queued, not once it is written: behind data
            // a peer does not read, it would never be written.
            if (!self->ping_queued_) {
                self->ping_queued_ = true;
                self->ws_.async_ping({}, [self](beast::error_code) { self->ping_queued_ = false; });
            }
            if (timeout <= timeout.zero()) continue;
            if (!self->pong_received_) {
                self->pong_deadline_.expires_after(timeout);
                co_await self->pong_deadline_.async_wait(use_tuple);
            }
            if (!self->open_) co_return;
            if (!self->pong_received_) {
                transport_logger()->info("No pong from {} within {}s; dropping the connection", self->peer_,
                                         self->config_->ping_timeout);
                self->abort();
                co_return;
            }
        }
    }

    // The layer's own part of the close comes first: the connection reads as closed, what was
    // queued is dropped, timers stop and the socket is closed. Then the handler's close.
    void finish(CloseInfo info) {
        open_ = false;
        if (handle_) handle_->detach();
        queue_.clear();
        queued_bytes_ = 0;
        framed_bytes_ = 0;
        frames_pending_ = false;
        held_.clear();
        ping_timer_.cancel();
        pong_deadline_.cancel();
        run_after_replies();
        overload_timer_.cancel();
        abort();
        live_->remove(this);
        if (!handler_) return;
        try {
            handler_->on_close(info.wasClean, info.code, info.reason);
        } catch (const std::exception& e) {
            transport_logger()->error("onClose of {} failed: {}", peer_, describe(e));
        }
        handler_.reset();  // the handler may hold objects that hold this connection
    }

    websocket::stream<Stream> ws_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<const ConnectionConfig> config_;
    std::shared_ptr<ConnectionSet> live_;
    std::string peer_;
    std::shared_ptr<MessageHandler> handler_;
    std::shared_ptr<WeakTransport> handle_;  // the handler's way to this session
    FrameScanner scanner_;  // plain connections: which messages the stream holds whole
    bool frames_written_here_ = false;  // plain, uncompressed, unfragmented: see append_frame

    bool open_ = false;
    boost::container::deque<Outgoing> queue_;  // allocates nothing while nothing waits
    std::size_t queued_bytes_ = 0;    // payload bytes in the queue
    std::size_t framed_bytes_ = 0;    // payload bytes framed into the batch, not yet flushed
    bool frames_pending_ = false;     // frames in the batch, not yet flushed
    std::size_t in_flight_bytes_ = 0;
    enum class Writer { not_started, idle, scheduled, flushing, writing_large, stopped };
    Writer writer_ = Writer::not_started;  // starts once the handshake is done
    std::uint64_t messages_sent_ = 0;
    std::uint64_t sent_at_turn_ = 0;  // messages sent when the writer's turn was scheduled
    int gather_rounds_ = 0;           // turns taken for the batch under way
    Outgoing writing_;                // a large message being written

    struct Incoming {
        Payload payload;
        bool binary;
    };
    boost::container::deque<Incoming> held_;  // messages received while too much waited to be sent
    bool resume_posted_ = false;
    bool overload_watched_ = false;  // more than the limit waits; overload_timer_ runs
    bool overloaded_ = false;        // closed for it: nothing more is sent

    boost::asio::steady_timer ping_timer_;
    boost::asio::steady_timer pong_deadline_;
    boost::asio::steady_timer replies_out_;  // the latest time to run after_replies_
    std::vector<boost::asio::any_completion_handler<void()>> after_replies_;
    boost::asio::steady_timer overload_timer_;
    bool pong_received_ = false;
    bool ping_queued_ = false;
    bool handing_over_ = false;  // a message is being handed to the handler (hand_over)
    bool going_away_ = false;    // the shutdown's Close frame has been asked for
};

}  // namespace corvane::detail
