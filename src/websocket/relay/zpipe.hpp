#pragma once
// `zpipe`: two PAIR sockets of one context, connected to each other over inproc. What is sent
// into one arrives at the other, multipart messages whole and in order.

#include <zmq.hpp>

#include <utility>

namespace corvane::detail {

/// The connected pair: the first socket is bound, the second connected to it.
std::pair<zmq::socket_t, zmq::socket_t> zpipe(zmq::context_t& ctx);

}  // namespace corvane::detail
