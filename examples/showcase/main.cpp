// The showcase server: every kind of call a browser can make, in one small program.
//
//     showcase [--host 127.0.0.1] [--port 8765] [--cert fullchain.pem --key key.pem]
//              [--rate-limit CALLS]   (calls of one function per connection and minute; 100)
//
// Open examples/showcase/page/index.html in a browser to call it, or see the end-to-end
// tests in tests/browser/showcase.test.mjs for every message it answers with.

#include "showcase.hpp"

#include <corvane/errors.hpp>
#include <corvane/marks.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

using corvane::Value;
using namespace std::chrono_literals;

namespace {

// Waits on the event loop (not on a thread): other calls go on meanwhile.
corvane::Task<void> wait_on_loop(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The longest wait a caller may ask for: beyond it (and for NaN or infinity) the duration
// would overflow the clock, or hold a pool thread for nobody.
constexpr double longest_wait = 3600;

std::chrono::steady_clock::duration seconds_of(double s) {
    if (!(s >= 0 && s <= longest_wait))
        throw corvane::ValueError("seconds must be a number from 0 to " + std::to_string(int(longest_wait)));
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string sha256_hex(const corvane::Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

corvane::Task<Value> Showcase::echo(Value value) { co_return value; }

bool Showcase::fail(std::string message) { throw corvane::ValueError(message); }

corvane::Task<bool> Showcase::failAsync(std::string message) {
    co_await wait_on_loop(0s);
    throw corvane::ValueError(message);
}

double Showcase::sleepPlain(double seconds) {
    std::this_thread::sleep_for(seconds_of(seconds));
    return seconds;
}

corvane::Task<double> Showcase::sleepAsync(double seconds) {
    const auto wait = seconds_of(seconds);  // a ValueError before the wait
    co_await wait_on_loop(wait);
    co_return seconds;
}

corvane::Generator<int> Showcase::count(int n) {
    for (int i = 0; i < n; ++i) co_yield i;
}

corvane::AsyncGenerator<int> Showcase::countAsync(int n, int delay_ms) {
    for (int i = 0; i < n; ++i) {
        if (i > 0) co_await wait_on_loop(std::chrono::milliseconds(delay_ms));
        co_yield i;
    }
}

corvane::Generator<std::pair<int, int>> Showcase::countPairs(int n) {
    for (int i = 0; i < n; ++i) co_yield {i, n};  // the browser sees "stream_total": n
}

// A stream inside a map: the browser gets the map with a marker where the stream stood,
// then the rows. OrderedMap keeps "total" first, as written.
corvane::OrderedMap<std::variant<int, corvane::Generator<int>>> Showcase::countInMap(int n) {
    corvane::OrderedMap<std::variant<int, corvane::Generator<int>>> result;
    result.emplace("total", n);
    result.emplace("rows", count(n));
    return result;
}

// `const Bytes&` reads the uploaded blob where it lies, without a copy.
Value Showcase::upload(const corvane::Bytes& blob, std::string name) {
    return {{"name", name}, {"size", blob.size()}, {"sha256", sha256_hex(blob)}};
}

std::int64_t Showcase::pid() { return ::getpid(); }
std::int64_t Showcase::cpuPid() { return ::getpid(); }

bool Showcase::notify(std::string text) {
    callJSFunction("onNotify", {{"text", text}});
    return true;
}

bool Showcase::sendBlob(std::size_t size) {
    if (size > max_message_size)
        throw corvane::ValueError("size must be at most " + std::to_string(max_message_size) + " bytes");
    Value args = {{"size", size}};
    callJSFunctionBinary("onBlob", args, corvane::Payload(size, 0x5A));  // call, then the raw blob
    return true;
}

// Asks the browser; its answer ({"funcName": "onAsk", "return": ...}) runs the callback.
bool Showcase::ask(std::string question) {
    auto callback = corvane::RpcFunction::plain({"answer"}, [box = answers_](const Value&, const Value& args) {
        std::lock_guard lock(box->mutex);
        box->answer = args.at("answer");
        return corvane::CallResult(true);
    });
    callCorvanethonFunction("onAsk", nullptr, {{"question", question}}, std::move(callback));
    return true;
}

std::optional<Value> Showcase::lastAnswer() {
    std::lock_guard lock(answers_->mutex);
    return answers_->answer;
}

// C++ values convert through corvane::to_value: dates and times to ISO text, durations to
// "HH:MM", decimals to the nearest double, numeric arrays to nested lists.
Value Showcase::conversions() {
    using namespace std::chrono;
    return {
        {"date", corvane::to_value(year_month_day{2024y, February, 29d})},
        {"time", corvane::to_value(hh_mm_ss<microseconds>{13h + 45min + 30s + 250ms})},
        {"duration", corvane::to_value(days{1} + 2h + 5min + 59s)},
        {"decimal", corvane::to_value(corvane::Decimal("1.10"))},
        {"matrix", corvane::to_value(std::array<std::array<int, 2>, 2>{{{1, 2}, {3, 4}}})},
    };
}

// The marks: the class, then each function with its parameter names (in C++ order).
CORVANE_CLASS(Showcase);
CORVANE_METHOD(Showcase, add, "a", "b").doc("Adds two numbers.");
CORVANE_METHOD(Showcase, echo, "value");
CORVANE_METHOD(Showcase, echoPlain, "value");
CORVANE_METHOD(Showcase, fail, "message");
CORVANE_METHOD(Showcase, failAsync, "message");
CORVANE_METHOD(Showcase, sleepPlain, "seconds").timeout(1);
CORVANE_METHOD(Showcase, sleepAsync, "seconds").timeout(1);
CORVANE_METHOD(Showcase, count, "n");
CORVANE_METHOD(Showcase, countAsync, "n", "delay_ms");
CORVANE_METHOD(Showcase, countPairs, "n");
CORVANE_METHOD(Showcase, countInMap, "n");
CORVANE_METHOD(Showcase, upload, "blob", "name");
CORVANE_METHOD(Showcase, whoAmI, "session_id");  // gets the call's "session_id"
CORVANE_METHOD(Showcase, pid);
CORVANE_METHOD(Showcase, cpuPid).cpu_bound();
CORVANE_METHOD(Showcase, cpuSquare, "x").cpu_bound();
CORVANE_METHOD(Showcase, notify, "text");
CORVANE_METHOD(Showcase, sendBlob, "size");
CORVANE_METHOD(Showcase, ask, "question");
CORVANE_METHOD(Showcase, lastAnswer);
CORVANE_METHOD(Showcase, conversions);

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", cert, key;
    int port = 8765;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--host") host = argv[i + 1];
        else if (name == "--port") port = std::stoi(argv[i + 1]);
        else if (name == "--cert") cert = argv[i + 1];
        else if (name == "--key") key = argv[i + 1];
        else if (name == "--rate-limit") Showcase::calls_per_minute = std::stoll(argv[i + 1]);
        else {
            std::cerr << "usage: showcase [--host H] [--port P] [--cert FULLCHAIN.pem --key KEY.pem] [--rate-limit CALLS]\n";
            return 2;
        }
    }
    try {
        // Serves until Ctrl-C (SIGINT) or SIGTERM, one new Showcase per connection.
        Showcase app;
        corvane::RunOptions options;
        options.max_message_size = Showcase::max_message_size;
        if (cert.empty()) app.run(host, port, options);
        else app.run_ssl(host, port, key, cert, options);
    } catch (const std::exception& e) {
        std::cerr << "showcase: " << e.what() << '\n';
        return 1;
    }
}
