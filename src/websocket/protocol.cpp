#include "websocket/connection_state.hpp"
#include "websocket/cpu_target.hpp"
#include "websocket/intake.hpp"
#include "websocket/messages.hpp"
#include "websocket/replies.hpp"
#include "websocket/codec/msgpack_writer.hpp"
#include "util/log_safe.hpp"

#include <corvane/errors.hpp>
#include <corvane/protocol.hpp>

#include <boost/asio/post.hpp>

#include <cassert>
#include <chrono>

namespace corvane {

using detail::rpc_logger;

// The registry every connection object starts with: the two listing calls, bound to the
// connection that is called. Shared by all until one registers a function of its own.
const detail::Registry::SnapshotPtr& detail::listing_snapshot() {
    static const detail::Registry::SnapshotPtr shared = [] {
        detail::Registry listings;
        auto listing = [&](const char* name, Value (WebSocketRPCServerProtocol::*list)() const) {
            auto fn = std::make_shared<RpcFunction>();
            fn->parameter_names = {"self"};
            fn->is_bound_method = true;
            auto entry = detail::make_entry(std::move(fn), false, false, std::nullopt).entry;
            entry->call_on = [list](WebSocketRPCServerProtocol& conn, const Value&, const Value&) {
                return CallResult((conn.*list)());
            };
            listings.store(name, std::move(entry));
        };
        listing("getPythonFunctionLibrary", &WebSocketRPCServerProtocol::getPythonFunctionLibrary);
        listing("getPythonFunctionLibraryHelp", &WebSocketRPCServerProtocol::getPythonFunctionLibraryHelp);
        return listings.snapshot();
    }();
    return shared;
}

WebSocketRPCServerProtocol::WebSocketRPCServerProtocol() : state_(std::make_unique<detail::ConnectionState>()) {
    state_->switcher.share(detail::listing_snapshot());
}

WebSocketRPCServerProtocol::~WebSocketRPCServerProtocol() = default;

void WebSocketRPCServerProtocol::registerPythonFunctionForRPC(const std::string& funcName, RpcFunctionPtr func,
                                                              bool cpu_bound, bool requires_auth,
                                                              std::optional<Timeout> timeout) {
    if (!func) throw TypeError("registerPythonFunctionForRPC: no function given for " + funcName);
    auto made = detail::make_entry(std::move(func), cpu_bound, requires_auth, timeout);
    if (!made.cpu_fallback.empty()) detail::warn_cpu_fallback(funcName, made.cpu_fallback);
    state_->switcher.store(funcName, std::move(made.entry));
}

Value WebSocketRPCServerProtocol::getPythonFunctionLibrary() const {
    Value out = Value::object();
    // Held for the whole loop: these may run on a worker thread while the loop registers.
    const auto snapshot = state_->switcher.snapshot();
    for (const auto& [name, entry] : snapshot->entries) out[name] = entry->func->parameter_names;
    return out;
}

Value WebSocketRPCServerProtocol::getPythonFunctionLibraryHelp() const {
    Value out = Value::object();
    const auto snapshot = state_->switcher.snapshot();
    // A function without a doc keeps its key with a null value, so no registered name is missing
    // from the result.
    for (const auto& [name, entry] : snapshot->entries)
        out[name] = entry->func->doc ? Value(*entry->func->doc) : Value();
    return out;
}

std::string WebSocketRPCServerProtocol::defaultFunc() { return "Python function Not Implemented!"; }

// Binds the connection to its transport and that transport's loop. An executor of another type
// throws before any state changes, so an earlier binding survives. On a repeated call the old loop
// is unbound first; otherwise it would keep a callback holding a raw pointer to this state.
void WebSocketRPCServerProtocol::attach(std::shared_ptr<Transport> transport) {
    const auto executor = transport->get_executor();  // `target` points into it: keep it alive
    auto* io = executor.target<boost::asio::io_context::executor_type>();
    if (!io) throw TypeError("a connection must run on an io_context");
    if (state_->loop) state_->loop->unbind(state_.get());
    state_->loop = detail::LoopHandle::of(*io);
    // Parked message runners are work of the loop: dropped when the loop shuts down, even if
    // this connection lives on (held by a pool thread, say).
    state_->loop->bind(state_.get(), [state = state_.get()] { state->message_runners.drop_parked(); });
    // Set last: the send paths test only `transport` before they use `loop`, so a transport must
    // not be present without a loop.
    state_->transport = std::move(transport);
}

// Needs a connection owned by a shared_ptr, since `shared_from_this` throws otherwise.
Task<void> WebSocketRPCServerProtocol::onMessage(Payload payload, bool isBinary) {
    return detail::onMessage(shared_from_this(), std::move(payload), isBinary);
}

void WebSocketRPCServerProtocol::onClose(bool wasClean, int code, const std::string& reason) {
    detail::onClose(*this, wasClean, code, reason);
}

// The flag has no effect: the message is packed as MessagePack and sent as a binary frame either
// way.
void WebSocketRPCServerProtocol::sendSerializedMessage(const Value& message, bool /*isBinary*/) {
    detail::send_packed(*this, detail::pack_msgpack(message));
}

void WebSocketRPCServerProtocol::on_websocket_close(bool, int, const std::string&) {}

void WebSocketRPCServerProtocol::callJSFunction(const std::string& funcName, Value args) {
    sendSerializedMessage(detail::client_call_message(funcName, std::move(args)), true);
}

// Sends two frames, the call message and then the raw blob. The isBinary mark is written into the
// caller's own map, replacing an existing value, and stays there after the call. Anything but a
// map, null included, throws before a frame is sent.
void WebSocketRPCServerProtocol::callJSFunctionBinary(const std::string& funcName, Value& args, const Payload& blob) {
    if (!args.is_object())
        throw TypeError("'" + std::string(args.type_name()) + "' object does not support item assignment");
    args["isBinary"] = true;
    Value message = detail::client_call_message(funcName, args);
    // Copied because the posted step may run after this call has returned, when the caller's blob
    // may be gone.
    std::string bytes(blob.begin(), blob.end());
    auto& state = *state_;
    if (!state.transport) throw Disconnected("connection is not attached");
    if (!state.loop->running_in_this_thread()) {
        // Both frames go to the loop in one step, so nothing can come between them.
        auto self = shared_from_this();
        state.loop->post([self, message = std::move(message), bytes = std::move(bytes)]() mutable {
            try {
                // If this send throws, the next one is skipped, so the blob does not go out
                // without its call message.
                self->sendSerializedMessage(message, true);
                self->state_->transport->sendMessage(std::move(bytes), true);
            } catch (const std::exception& e) {
                rpc_logger()->debug("Dropping message for a closed connection: {}", describe(e));
            }
        });
        return;
    }
    sendSerializedMessage(message, true);
    assert(state.loop->running_in_this_thread());
    state.transport->sendMessage(std::move(bytes), true);
}

void WebSocketRPCServerProtocol::callCorvanethonFunction(const std::string& funcName, Value session_id, Value args,
                                                         RpcFunctionPtr callback) {
    // The send comes first, so if it throws here the callback is not registered. From another
    // thread a later send failure is only logged, and the callback stays registered.
    sendSerializedMessage(detail::client_call_message(funcName, std::move(session_id), std::move(args)), true);
    registerPythonCallbackFunctionForRPC(funcName, std::move(callback));
}

void WebSocketRPCServerProtocol::registerPythonCallbackFunctionForRPC(const std::string& funcName, RpcFunctionPtr func) {
    state_->callbacks.store(funcName, std::move(func));
}

// Takes its arguments by value because the coroutine may resume after the caller's own strings and
// values are gone; the shared pointer handed on is an owning one for the same reason.
Task<Value> WebSocketRPCServerProtocol::callPythonCallbackFunction(std::string funcName, Value kwargs) {
    Value result = co_await detail::run_callback(shared_from_this(), std::move(funcName), std::move(kwargs));
    co_return result;
}

// False as well before the first `attach`, when there is no transport to ask.
bool WebSocketRPCServerProtocol::isOpen() const { return state_->transport && state_->transport->isOpen(); }

std::string WebSocketRPCServerProtocol::peer() const { return state_->transport ? state_->transport->peer() : ""; }

std::shared_ptr<SessionServices> WebSocketRPCServerProtocol::session_context() const { return state_->session; }

void WebSocketRPCServerProtocol::set_session_context(std::shared_ptr<SessionServices> session) {
    state_->session = std::move(session);
}

double WebSocketRPCServerProtocol::_now() const { return detail::wall_clock_seconds(); }

// Fills only `call`; `coroutine` below fills only `call_async`, so callers have to choose by
// `kind`.
std::shared_ptr<RpcFunction> RpcFunction::plain(std::vector<std::string> parameter_names,
                                                std::function<CallResult(const Value&, const Value&)> fn) {
    auto f = std::make_shared<RpcFunction>();
    f->kind = Kind::plain;
    f->parameter_names = std::move(parameter_names);
    f->call = std::move(fn);
    return f;
}

// The wrapped function takes its two values by copy, unlike the references in `plain`, since a
// coroutine may read them after a suspension.
std::shared_ptr<RpcFunction> RpcFunction::coroutine(std::vector<std::string> parameter_names,
                                                    std::function<Task<CallResult>(Value, Value)> fn) {
    auto f = std::make_shared<RpcFunction>();
    f->kind = Kind::coroutine;
    f->parameter_names = std::move(parameter_names);
    f->call_async = std::move(fn);
    return f;
}

namespace detail {

const log::Logger& rpc_logger() {
    static const log::Logger logger = log::get("corvane.websocket.rpc");
    return logger;
}

NewEntry make_entry(RpcFunctionPtr func, bool cpu_bound, bool requires_auth, std::optional<Timeout> timeout) {
    NewEntry made{std::make_shared<FuncEntry>(), {}};
    FuncEntry& entry = *made.entry;
    entry.is_coro = func->kind == RpcFunction::Kind::coroutine;
    const auto& names = func->parameter_names;
    // A bound method receives the session id as its first parameter after "self"; a free
    // function as its very first parameter.
    entry.wants_session_id = func->is_bound_method ? names.size() >= 2 && names[1] == "session_id"
                                                   : !names.empty() && names[0] == "session_id";
    entry.timeout = timeout ? timeout : func->timeout_mark;
    if (cpu_bound) {
        try {
            entry.cpu_target = cpu_target_for(*func);
        } catch (const std::exception& e) {
            made.cpu_fallback = e.what();
            cpu_bound = false;
        }
    }
    entry.cpu_bound = cpu_bound;
    entry.requires_auth = requires_auth;
    entry.one_at_a_time = func->one_at_a_time;
    entry.func = std::move(func);
    return made;
}

void warn_cpu_fallback(const std::string& funcName, const std::string& reason) {
    rpc_logger()->warn(
        "@cpu_bound {} cannot be resolved in a worker process ({}); it must be a module-level def or a plain "
        "class-level method. Falling back to the shared thread pool.",
        funcName, reason);
}

// The loop holds a callback with a raw pointer to this state, so it must be unbound before the
// state goes. `loop` is null when the connection was never attached.
ConnectionState::~ConnectionState() {
    if (loop) loop->unbind(this);
}

// Read from the system clock, so the value can step backwards when that clock is set.
double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string log_text(const Value& v) { return log_safe(v.is_string() ? v.get_ref<const std::string&>() : v.dump()); }

// Off the loop thread this returns before anything is sent, and a later failure goes to the debug
// log, not to the caller. The posted step calls this function again, now on the loop thread, so it
// checks the transport anew and takes the direct path.
void send_packed(WebSocketRPCServerProtocol& self, std::string bytes) {
    auto& state = state_of(self);
    if (!state.transport) throw Disconnected("connection is not attached");
    if (!state.loop->running_in_this_thread()) {
        // Sends happen on the loop thread only; a call from another thread is carried there.
        state.loop->post([self = self.shared_from_this(), bytes = std::move(bytes)]() mutable {
            try {
                send_packed(*self, std::move(bytes));
            } catch (const std::exception& e) {
                rpc_logger()->debug("Dropping message for a closed connection: {}", describe(e));
            }
        });
        return;
    }
    state.transport->sendMessage(std::move(bytes), true);
}

}  // namespace detail
}  // namespace corvane
