#pragma once
// The topic relay's module logger, and the text of a ZeroMQ failure in its log lines.

#include <corvane/log.hpp>

#include <exception>
#include <string>

namespace zmq {
class error_t;
}

namespace corvane::detail {

/// "corvane.websocket.TopicRelayFactory": every relay line but the three kinds of debug line
/// that go through the root logger.
const log::Logger& relay_logger();

/// "ZMQError: text" for a ZeroMQ failure.
std::string describe_zmq(const zmq::error_t& e);

/// "Kind: message" for any failure, ZeroMQ's included.
std::string describe_failure(std::exception_ptr p);

}  // namespace corvane::detail
