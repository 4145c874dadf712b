#include "websocket/relay/zpipe.hpp"

#include <atomic>
#include <string>

namespace corvane::detail {

std::pair<zmq::socket_t, zmq::socket_t> zpipe(zmq::context_t& ctx) {
    // inproc names are per context; a process-wide counter keeps them apart anyway.
    static std::atomic<unsigned long> next{0};
    const std::string address = "inproc://zpipe-" + std::to_string(next++);
    zmq::socket_t bound(ctx, zmq::socket_type::pair);
    zmq::socket_t connected(ctx, zmq::socket_type::pair);
    bound.bind(address);
    connected.connect(address);
    return {std::move(bound), std::move(connected)};
}

}  // namespace corvane::detail
