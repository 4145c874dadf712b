/*
 * Provides the relay's shared logger and turns failures into log text.
 */
#include "websocket/relay/relay_logger.hpp"

#include <corvane/errors.hpp>

#include <zmq.hpp>

namespace corvane::detail {

const log::Logger& relay_logger() {
    static const log::Logger logger = log::get("corvane.websocket.TopicRelayFactory");
    return logger;
}

std::string describe_zmq(const zmq::error_t& e) { return std::string("ZMQError: ") + e.what(); }

// Rethrows so that the catch clauses can sort by type; `p` must not be null, as
// `std::rethrow_exception` requires an exception.
std::string describe_failure(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const zmq::error_t& e) {
        return describe_zmq(e);
    } catch (...) {
        return describe(std::current_exception());
    }
}

}  // namespace corvane::detail
