// `run` and `run_ssl`: build the server factory with its options, then serve.
#include "websocket/connection_factory.hpp"
#include "websocket/marks_internal.hpp"
#include "websocket/server/serve.hpp"

#include "websocket/process_pool/framing.hpp"

#include <corvane/log.hpp>
#include <corvane/process_pool.hpp>
#include <corvane/protocol.hpp>

namespace corvane {
namespace {

// Worker processes for cpu_bound functions are forked before the loop or any other thread
// exists. A program that started threads before `run` keeps its cpu_bound functions on the
// thread pool, and is told so.
void start_worker_processes_first() {
    // Checked before the thread count, so a later `run` in the same process reuses the workers and
    // gives no warning, even though other threads exist by then.
    if (worker_processes_running()) return;
    // A forked child gets only the calling thread; a lock that another thread held at that moment
    // would stay locked in the child for good. Any count other than 1 therefore keeps the workers
    // from starting.
    if (detail::thread_count() != 1) {
        log::root()->warn("Worker processes cannot be forked once the process has other threads; cpu_bound "
                          "functions run on the shared thread pool");
        return;
    }
    start_worker_processes();
}

// What differs between `run` and `run_ssl`. A null `tls` selects plain connections; `scheme` only
// goes into the URL.
struct ServerStart {
    std::string scheme;
    std::shared_ptr<boost::asio::ssl::context> tls;  // run_ssl only
};

// An empty value and zero both mean "off".
bool is_set(const std::optional<double>& v) { return v && *v != 0; }

// Blocks until the server has shut down; an exception that ended the loop is rethrown to the
// caller.
void start_server(WebSocketRPCServerProtocol& self, const std::string& ip, int port, const RunOptions& o,
                  const ServerStart& start) {
    ServerFactoryClass factory_of = o.ServerFactory ? o.ServerFactory : factory_class<WebSocketServerFactory>();
    // One thread runs the loop: the hint lets it queue its own posts without the lock.
    auto loop = std::make_unique<boost::asio::io_context>(1);
    const std::string url = detail::server_url(start.scheme, ip, port);
    auto factory = factory_of(url);
    // Borrowed: `serve` takes ownership of the loop below and destroys it before returning, so
    // this pointer must not be used after that call.
    factory->loop = loop.get();
    if (start.tls) {
        factory->setProtocolOptions({.requireMaskedClientFrames = true});
        factory->setProtocolOptions({.autoFragmentSize = 65536});
    }
    // Without a list, clients sending a null origin are admitted; giving a list also turns them
    // away.
    if (!o.allowed_origins.empty())
        factory->setProtocolOptions({.allowedOrigins = o.allowed_origins, .allowNullOrigin = false});
    else
        factory->setProtocolOptions({.allowNullOrigin = true});
    // Missing or 0 leaves the factory's own limits. A value such as 1048576 caps the whole message
    // and a single frame alike.
    if (o.max_message_size && *o.max_message_size != 0)
        factory->setProtocolOptions(
            {.maxMessagePayloadSize = *o.max_message_size, .maxFramePayloadSize = *o.max_message_size});
    if (!start.tls) factory->setProtocolOptions({.perMessageCompressionAccept = CompressionAcceptor(&accept)});
    // A timeout without an interval has no effect. An interval of 30 without a timeout sets the
    // timeout option to 0.
    if (is_set(o.keepalive_interval))
        factory->setProtocolOptions({.autoPingInterval = *o.keepalive_interval,
                                     .autoPingTimeout = o.keepalive_timeout.value_or(0)});
    // The marked class of this object, also when `run` was called on an object of a class
    // derived from it that is not marked itself.
    factory->protocol = detail::connection_factory_for(detail::served_class(self));
    // Comes after the options and the protocol are set and before `serve` runs the loop.
    factory->start_tasks();
    detail::ServeTarget target{ip, port, url, start.tls};
    // A negative grace keeps the default of `ServeTarget`. With 0 the deadline has passed as soon
    // as shutdown begins, so open connections are dropped without waiting for their closing
    // handshakes.
    if (o.shutdown_grace >= 0)
        target.shutdown_grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(o.shutdown_grace));
    // Stays valid throughout `serve`, since `factory` is a local of this function, which waits for
    // that call.
    auto* f = factory.get();
    detail::serve(std::move(loop), target, *factory, detail::rpc_handlers([f] { return f->buildProtocol(); }));
}

}  // namespace

void WebSocketRPCServerProtocol::run(const std::string& ip, int port, ServerFactoryClass ServerFactory,
                                     std::optional<std::size_t> max_message_size,
                                     std::vector<std::string> allowed_origins,
                                     std::optional<double> keepalive_interval,
                                     std::optional<double> keepalive_timeout) {
    // Filled by position: the two keepalive values share a type, so swapping them would still
    // compile. Options not listed here, such as `shutdown_grace`, keep their defaults.
    run(ip, port,
        RunOptions{std::move(ServerFactory), max_message_size, std::move(allowed_origins), keepalive_interval,
                   keepalive_timeout});
}

void WebSocketRPCServerProtocol::run(const std::string& ip, int port, const RunOptions& options) {
    start_worker_processes_first();
    start_server(*this, ip, port, options, {"ws", nullptr});
}

void WebSocketRPCServerProtocol::run_ssl(const std::string& ip, int port, const std::string& private_pem_file,
                                         const std::string& fullchain_pem_file, ServerFactoryClass ServerFactory,
                                         std::optional<std::size_t> max_message_size,
                                         std::vector<std::string> allowed_origins,
                                         std::optional<double> keepalive_interval,
                                         std::optional<double> keepalive_timeout) {
    run_ssl(ip, port, private_pem_file, fullchain_pem_file,
            RunOptions{std::move(ServerFactory), max_message_size, std::move(allowed_origins), keepalive_interval,
                       keepalive_timeout});
}

void WebSocketRPCServerProtocol::run_ssl(const std::string& ip, int port, const std::string& private_pem_file,
                                         const std::string& fullchain_pem_file, const RunOptions& options) {
    // Forking before the PEM files are read also means the workers' memory holds no copy of the
    // private key loaded next.
    start_worker_processes_first();
    auto tls = detail::tls_server_context(private_pem_file, fullchain_pem_file);
    start_server(*this, ip, port, options, {"wss", std::move(tls)});
}

}  // namespace corvane
