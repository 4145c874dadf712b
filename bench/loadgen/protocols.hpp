#pragma once
// What the load generator says to each kind of server, and how it recognises the answers:
// corvane's calls (JSON or MessagePack), streams and uploads, JSON-RPC 2.0, Socket.IO
// acknowledgements and a plain WebSocket echo. Calls carry a six-digit id (100000 + the
// call's number modulo 2^19) so they all have the same size; answers are matched by it.

#include "ws_client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

/// What one server message means to the load generator.
struct Outcome {
    enum Kind { ignore, row, reply } kind = ignore;
    std::int64_t seq = -1;  // the call's number modulo the id range; -1: answers come in order
    bool error = false;
};

inline constexpr std::uint32_t id_base = 100000;
inline constexpr std::uint32_t id_range = 1u << 19;

class Protocol {
public:
    virtual ~Protocol() = default;
    /// The request path of the upgrade.
    virtual std::string path() const { return "/"; }
    /// Whether the server greets first: then `greet(m)` answers each of its messages until
    /// it returns true (the connection is ready).
    virtual bool server_greets() const { return false; }
    virtual bool greet(const Message&, std::string&) { return true; }
    /// Appends the frames of call number `seq`. `blob()` bytes, if any, follow them unframed.
    virtual void append_call(std::string& out, std::uint32_t seq) = 0;
    virtual std::string_view blob() const { return {}; }
    /// Classifies one message; protocol-level answers (pongs) go to `out`.
    virtual Outcome on_message(const Message& m, std::string& out) = 0;
};

struct Options {
    std::string mode;     // corvane, jsonrpc, socketio, echo
    std::string format;   // json or msgpack (corvane)
    std::string func;     // function, method or event name
    std::string shape;    // call, number, stream or upload (corvane); call or upload (echo)
    std::string arg = "value";  // the argument a call or number carries (corvane)
    std::size_t size = 73;          // bytes of one call's payload
    std::size_t rows = 100000;      // rows of a stream
    std::size_t blob_size = 16u << 20;
};

std::unique_ptr<Protocol> make_protocol(const Options& options);

/// A text or byte value padded so that `wrap(value)` is exactly `size` bytes (at least 1 byte).
std::string padding_for(std::size_t size, std::size_t overhead);

}  // namespace loadgen
