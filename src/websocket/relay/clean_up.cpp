/*
 * Closes the given ZeroMQ sockets in order; a failed close is logged at debug level and the
 * remaining sockets still get their turn, while the context stays untouched.
 */
#include <corvane/relay/clean_up.hpp>

#include "websocket/relay/relay_logger.hpp"

#include <corvane/log.hpp>

namespace corvane {

void clean_up(zmq::context_t& /*aContextToTERMINATE*/, const std::vector<zmq::socket_ref>& aListOfSocketsToCLOSE) {
    for (zmq::socket_ref socket : aListOfSocketsToCLOSE) {
        try {
            if (zmq_close(socket.handle()) != 0) throw zmq::error_t();
        } catch (const zmq::error_t& e) {
            log::root()->debug("Error closing socket during cleanup: {}", detail::describe_zmq(e));
        }
    }
}

}  // namespace corvane
