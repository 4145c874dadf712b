#pragma once
/// \file
/// `clean_up`: closes a list of ZeroMQ sockets, going on past the ones that fail. Needs
/// cppzmq (`<zmq.hpp>`) in the including program.

#include <zmq.hpp>

#include <vector>

namespace corvane {

/// Closes every socket of `aListOfSocketsToCLOSE`, in order. The sockets are closed through
/// their handles, so pass sockets that nothing else closes afterwards (raw handles, not ones a
/// `zmq::socket_t` still owns). A socket that fails to close is logged at debug level through
/// the root logger ("Error closing socket during cleanup: ZMQError: ...") and skipped.
/// `aContextToTERMINATE` is not used: the context is left as it is.
void clean_up(zmq::context_t& aContextToTERMINATE, const std::vector<zmq::socket_ref>& aListOfSocketsToCLOSE = {});

}  // namespace corvane
