#pragma once
// How the server builds one connection object per accepted connection: a factory recorded per
// decorated class, looked up by the dynamic type of the object `run` was called on.

#include <corvane/protocol.hpp>

#include <functional>
#include <memory>
#include <typeindex>

namespace corvane::detail {

/// Builds a new connection object: constructs it without arguments, then registers the
/// recorded functions of every decorated class it is.
using ConnectionFactory = std::function<std::shared_ptr<WebSocketRPCServerProtocol>()>;

/// Records the factory of a class (done by the class mark).
void register_connection_factory(std::type_index type, ConnectionFactory factory);

/// Whether a factory is recorded for the class.
bool has_connection_factory(std::type_index type);

/// The factory of a class; throws TypeError when the class was never marked.
ConnectionFactory connection_factory_for(std::type_index type);

}  // namespace corvane::detail
