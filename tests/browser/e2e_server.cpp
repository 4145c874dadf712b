// The server the browser-side tests talk to: a protocol class with a few functions registered
// by hand (plain, asynchronous, failing, with deadlines, taking a blob), served with `run` or
// `run_ssl` and the options the tests pass on the command line.
#include "websocket/connection_factory.hpp"

#include <corvane/errors.hpp>
#include <corvane/protocol.hpp>
#include <corvane/server_factory.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using corvane::CallResult;
using corvane::RpcFunction;
using corvane::Task;
using corvane::Value;

// Answers a fixed set of remote calls whose outcomes a client can check: sums, echoes, errors,
// sleeps against a deadline, a blob's digest, and ways to end the loop. `main` first registers a
// factory that builds an `E2E` and hands it to `register_functions`, so the functions belong to
// the objects the factory makes and not to the `app` that starts serving. `parse` then fills the
// run options and the shared `outgoing`, which `BoundedFactory` reads when it is constructed.
class E2E : public corvane::WebSocketRPCServerProtocol {};

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating null; the zero padding keeps byte 10 as "0a", so a
    // 32-byte digest always gives 64 characters.
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Suspends only the calling coroutine, so the loop's thread goes on with other work. The cast is
// needed because fractional seconds such as 0.25 do not convert implicitly to the clock's integer
// ticks.
Task<void> sleep_on_loop(double seconds) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void register_functions(E2E& conn) {
    constexpr double deadline = 0.5;
    conn.registerPythonFunctionForRPC("E2E.add", RpcFunction::plain({"a", "b"}, [](const Value&, const Value& args) {
        return CallResult(args.at("a").get<double>() + args.at("b").get<double>());
    }));
    // The coroutine takes its arguments by value: they then live in its frame, where references
    // could dangle once it suspends.
    conn.registerPythonFunctionForRPC("E2E.echo", RpcFunction::coroutine({"value"}, [](Value, Value args) -> Task<CallResult> {
        co_return CallResult(args.at("value"));
    }));
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    conn.registerPythonFunctionForRPC("E2E.fail", RpcFunction::plain({"message"}, [](const Value&, const Value& args) -> CallResult {
        throw corvane::ValueError(args.at("message").get<std::string>());
    }));
    // Blocks the thread it runs on for the whole sleep, with no point at which it could be
    // suspended, unlike `E2E.sleepAsync`. With the 0.5 second deadline, an argument of 0.2 ends in
    // time and 2 overruns.
    conn.registerPythonFunctionForRPC("E2E.sleepPlain", RpcFunction::plain({"seconds"}, [](const Value&, const Value& args) {
        std::this_thread::sleep_for(std::chrono::duration<double>(args.at("seconds").get<double>()));
        return CallResult(args.at("seconds"));
    }), false, false, corvane::Timeout(deadline));
    conn.registerPythonFunctionForRPC("E2E.sleepAsync", RpcFunction::coroutine({"seconds"}, [](Value, Value args) -> Task<CallResult> {
        co_await sleep_on_loop(args.at("seconds").get<double>());
        co_return CallResult(args.at("seconds"));
    }), false, false, corvane::Timeout(deadline));
    conn.registerPythonFunctionForRPC("E2E.upload", RpcFunction::plain({"blob", "name"}, [](const Value&, const Value& args) {
        const auto& blob = args.at("blob").get_binary();
        Value out = Value::object();
        out["name"] = args.at("name");
        out["size"] = blob.size();
        out["sha256"] = sha256_hex(blob);
        return CallResult(std::move(out));
    }));
    conn.registerPythonFunctionForRPC("E2E.pid", RpcFunction::plain({}, [](const Value&, const Value&) {
        return CallResult(static_cast<std::int64_t>(::getpid()));
    }));
    // Weak, since the connection holds the registered function: a shared pointer captured there
    // would keep the connection alive through itself. It needs `conn` to be owned by a
    // `shared_ptr` already, and `E2E.peer` answers null once the connection is gone.
    std::weak_ptr<corvane::WebSocketRPCServerProtocol> weak = conn.weak_from_this();
    conn.registerPythonFunctionForRPC("E2E.peer", RpcFunction::plain({}, [weak](const Value&, const Value&) {
        auto self = weak.lock();
        return CallResult(self ? Value(self->peer()) : Value());
    }));
    // Ending serving from code on the loop: a stop, and an error that escapes the loop.
    conn.registerPythonFunctionForRPC("E2E.stopLoop", RpcFunction::coroutine({}, [](Value, Value) -> Task<CallResult> {
        auto executor = co_await boost::asio::this_coro::executor;
        // The query yields the general execution context, so the downcast holds only while the
        // loop is an `io_context`. After the stop, handlers still queued do not run.
        static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context)).stop();
        co_return CallResult(true);
    }));
    conn.registerPythonFunctionForRPC("E2E.raiseOnLoop", RpcFunction::coroutine({}, [](Value, Value) -> Task<CallResult> {
        // Thrown from a posted handler, the error leaves through the loop's `run`; thrown in the
        // coroutine itself, it would end up as this call's failure.
        boost::asio::post(co_await boost::asio::this_coro::executor, [] { throw std::runtime_error("raised on the loop"); });
        co_return CallResult(true);
    }));
}

// The outgoing bounds the command line sets, given to the server's factory.
corvane::ProtocolOptions outgoing;

// Takes its bounds from `outgoing` at construction, so they must be set before a factory is made.
class BoundedFactory : public corvane::WebSocketServerFactory {
public:
    explicit BoundedFactory(std::string url) : WebSocketServerFactory(std::move(url)) { setProtocolOptions(outgoing); }
};

struct Args {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string cert, key;
    corvane::RunOptions options;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--host") a.host = value;
        else if (name == "--port") a.port = std::stoi(value);
        else if (name == "--cert") a.cert = value;
        else if (name == "--key") a.key = value;
        else if (name == "--max-message-size") a.options.max_message_size = std::stoull(value);
        else if (name == "--keepalive-interval") a.options.keepalive_interval = std::stod(value);
        else if (name == "--keepalive-timeout") a.options.keepalive_timeout = std::stod(value);
        else if (name == "--allowed-origin") a.options.allowed_origins.push_back(value);
        else if (name == "--shutdown-grace") a.options.shutdown_grace = std::stod(value);
        else if (name == "--outgoing-high-water") outgoing.outgoingHighWaterMark = std::stoull(value);
        else if (name == "--outgoing-limit") outgoing.outgoingQueueLimit = std::stoull(value);
        else throw std::invalid_argument("unknown option " + name);
    }
    // Zero counts as not given: with neither bound set, the options keep their default factory.
    if (outgoing.outgoingHighWaterMark || outgoing.outgoingQueueLimit)
        a.options.ServerFactory = corvane::factory_class<BoundedFactory>();
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::detail::register_connection_factory(typeid(E2E), [] {
        // Shared ownership has to exist before the functions are registered, because
        // `register_functions` calls `weak_from_this`.
        auto conn = std::make_shared<E2E>();
        register_functions(*conn);
        return conn;
    });
    try {
        // Parsed inside the `try`, so an unknown option or a malformed number also ends with
        // status 3.
        Args a = parse(argc, argv);
        E2E app;
        // The certificate alone decides: a key given without one still serves through `run`.
        if (a.cert.empty()) app.run(a.host, a.port, a.options);
        else app.run_ssl(a.host, a.port, a.key, a.cert, a.options);
    } catch (const std::exception& e) {
        std::cerr << "run raised: " << e.what() << std::endl;
        return 3;
    }
    return 0;
}
