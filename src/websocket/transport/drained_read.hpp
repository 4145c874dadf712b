#pragma once
// A socket read that tells asio's reactor when it has emptied the socket.
//
// Asio registers each socket with epoll once, edge-triggered, and after every completed read
// lets the next read try the socket straight away: one more receive system call per read,
// which finds nothing whenever the peer sent no more. A stream socket that fills less than
// the buffer it is given has nothing more queued, and anything that arrives later raises a
// new edge. Reading into a `DrainedReadBuffer` reports such a short read to the reactor as
// exhausting the socket, so the next read waits for epoll's report instead of trying first.
// The receive itself, its errors and its result are asio's own.
//
// The hook is a specialisation of asio's receive operation for this one buffer type. It
// depends on that operation's shape, so it is built only for the asio release it was written
// against; with any other, `drained_reads` is false and reads take asio's usual path.

#include <boost/asio/buffer.hpp>
#include <boost/asio/version.hpp>

namespace corvane::detail {

/// A single read buffer; see above.
struct DrainedReadBuffer : boost::asio::mutable_buffer {
    explicit DrainedReadBuffer(boost::asio::mutable_buffer b) noexcept : boost::asio::mutable_buffer(b) {}
};

}  // namespace corvane::detail

#if BOOST_ASIO_VERSION == 102600 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/socket_base.hpp>  // the receive operation header needs it first
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace corvane::detail {
inline constexpr bool drained_reads = true;
}

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<corvane::detail::DrainedReadBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state, const corvane::detail::DrainedReadBuffer& buffer,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          buffer_(buffer),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
        if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream,
                                            o->ec_, o->bytes_transferred_))
            return not_done;
        // Short (an end of stream or an error reads nothing): the socket holds no more.
        return stream && o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    mutable_buffer buffer_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#else
namespace corvane::detail {
inline constexpr bool drained_reads = false;
}
#endif
