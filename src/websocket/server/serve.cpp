#include "websocket/server/serve.hpp"

#include "websocket/runtime/spawn.hpp"
#include "websocket/runtime/thread_pool.hpp"

#include <corvane/log.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <list>

namespace corvane::detail {
namespace {

using boost::asio::ip::tcp;
using Acceptors = std::list<tcp::acceptor>;

const log::Logger& server_logger() {
    static const log::Logger logger = log::get("corvane.websocket.server");
    return logger;
}

// One listening socket per address the host resolves to, as the host names them ("" listens
// on every interface). IPv6 sockets take IPv6 only, so that both families can be bound.
std::shared_ptr<Acceptors> open_listeners(boost::asio::io_context& loop, const std::string& ip, int port) {
    tcp::resolver resolver(loop);
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    auto endpoints = resolver.resolve(ip, std::to_string(port), flags);
    auto acceptors = std::make_shared<Acceptors>();
    for (const auto& entry : endpoints) {
        tcp::acceptor& acceptor = acceptors->emplace_back(loop);
        const auto endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true));
        acceptor.bind(endpoint);
        acceptor.listen(boost::asio::socket_base::max_listen_connections);
    }
    return acceptors;
}

Task<void> accept_loop(std::shared_ptr<Acceptors> keep, tcp::acceptor& acceptor, ServeTarget target,
                       std::shared_ptr<const ConnectionConfig> config, std::shared_ptr<ConnectionSet> live) {
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment rather than spin.
            server_logger()->warn("Accepting a connection failed: {}", ec.message());
            boost::asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (target.tls) start_tls_connection(std::move(socket), target.tls, config, live);
        else start_plain_connection(std::move(socket), config, live);
    }
    (void)keep;
}

// Closes the listening sockets, starts every connection's closing handshake (1001, going
// away), and runs the loop until the connections have finished closing or `deadline` has
// passed; those left then are dropped.
void close_server(boost::asio::io_context& loop, Acceptors& acceptors, ConnectionSet& live,
                  std::chrono::steady_clock::time_point deadline) {
    for (auto& acceptor : acceptors) acceptor.close();
    loop.restart();
    live.go_away_all();
    while (live.size() > 0 && std::chrono::steady_clock::now() < deadline)
        loop.run_one_for(std::chrono::milliseconds(50));
    live.abort_all();
    // Let the accept loops and close handlers that are ready finish before the loop goes.
    loop.poll();
}

// Functions still running on the thread pool get what is left of the grace period; a pool
// thread stuck in one must not keep the process from exiting.
void wait_for_pool(std::chrono::steady_clock::time_point deadline) {
    if (const std::size_t left = wait_for_pool_jobs(deadline); left > 0) {
        server_logger()->warn("{} call(s) still running on the thread pool after the shutdown grace period; "
                              "exiting without them",
                              left);
        leave_pool_at_exit();
    }
}

}  // namespace

void serve(std::unique_ptr<boost::asio::io_context> loop, const ServeTarget& target,
           const WebSocketServerFactory& factory, HandlerFactory handlers) {
    const auto& root = log::root();
    root->info("Server starting on {}", target.url);
    auto config =
        std::make_shared<const ConnectionConfig>(connection_config(factory.protocol_options(), std::move(handlers)));
    auto live = std::make_shared<ConnectionSet>();
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point deadline;  // of the shutdown
    {
        auto acceptors = open_listeners(*loop, target.ip, target.port);
        for (auto& acceptor : *acceptors)
            spawn_logged(loop->get_executor(), server_logger(), "accept loop",
                         accept_loop(acceptors, acceptor, target, config, live));

        // SIGINT and SIGTERM both end serving as a keyboard interrupt does.
        bool interrupted = false;
        boost::asio::signal_set signals(*loop, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            interrupted = true;
            loop->stop();
        });
        try {
            loop->run();
            if (interrupted) root->info("Server shutdown initiated...");
        } catch (...) {
            failure = std::current_exception();
        }
        signals.cancel();
        deadline = std::chrono::steady_clock::now() + target.shutdown_grace;
        close_server(*loop, *acceptors, *live, deadline);
    }
    loop.reset();  // closes the loop: what is still pending on it is dropped
    wait_for_pool(deadline);
    root->info("Server shutdown complete.");
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::detail
