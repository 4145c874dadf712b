// corvane-loadgen: drives a WebSocket server on loopback with N connections, each keeping D
// calls in flight, for a number of calls or a time, and prints one JSON line: calls per
// second, rows per second (streams), bytes per second (uploads), latency p50/p99/p99.9,
// connections opened per second (connect, upgrade, greeting) and, given the server's pid, its
// memory before and after. With --idle N it first opens N more connections that make no call
// and stay open while the others call (their opening rate is "idle_open_rate").
//
//   corvane-loadgen --port P --mode corvane|jsonrpc|socketio|echo|raw [--format json|msgpack]
//       [--func NAME] [--shape call|number|stream|upload] [--arg NAME] [--size 73] [--rows N] [--blob-size BYTES]
//       [--conns 64] [--depth 1] [--threads 4] (--seconds S [--warmup W] | --calls M)
//       [--compress] [--server-pid PID] [--settle SECONDS] [--idle N]
//
// Each thread serves its share of the connections with one epoll set: it reads everything
// a connection has, sends that connection's next calls in one write, and moves on.
#include "protocols.hpp"
#include "ws_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, which never goes back, so differences between two readings
// cannot be negative. Send stamps, the measuring window and the sleep in run() all use this scale.
std::uint64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Settings {
    Options protocol;
    int port = 0;
    int conns = 64;
    int depth = 1;
    int threads = 4;
    int open_threads = 4;  // threads that open the idle connections
    int idle = 0;          // connections opened first that make no call
    double seconds = 0, warmup = 1;
    std::uint64_t calls = 0;  // per connection; 0: run for `seconds`
    bool compress = false;
    int server_pid = 0;
    double settle = 1;
};

// Outgoing bytes in order: small frames are copied, a large blob is referenced.
class OutQueue {
public:
    // Returns the string to append the next frames to. After a blob it starts a new segment, which
    // keeps the byte order: a header, its blob and the next header become three segments, while
    // small frames in a row share one.
    std::string& small() {
        if (segments_.empty() || !segments_.back().blob.empty()) segments_.emplace_back();
        return segments_.back().bytes;
    }
    // Only the view is kept, so the bytes behind it must stay alive and unchanged until flush()
    // has written them.
    void add_blob(std::string_view blob) { segments_.push_back({{}, blob}); }
    bool empty() const {
        return std::all_of(segments_.begin(), segments_.end(),
                           [](const Segment& s) { return s.bytes.empty() && s.blob.empty(); });
    }

    // Writes as much as the socket takes; false on a failed socket.
    bool flush(int fd) {
        // A write made up only of empty segments would return 0 and consume nothing, so the loop
        // below would not advance past them.
        while (!segments_.empty() && segments_.front().bytes.empty() && segments_.front().blob.empty())
            segments_.pop_front();
        while (!segments_.empty()) {
            iovec iov[16];
            int n = 0;
            // Only the front segment can be partly written, so the offset applies to the first
            // iovec and is zero for the rest.
            std::size_t skip = offset_;
            for (auto it = segments_.begin(); it != segments_.end() && n < 16; ++it) {
                std::string_view s = it->blob.empty() ? std::string_view(it->bytes) : it->blob;
                iov[n].iov_base = const_cast<char*>(s.data() + skip);
                iov[n].iov_len = s.size() - skip;
                skip = 0;
                ++n;
            }
            ssize_t written = ::writev(fd, iov, n);
            // A full socket buffer or an interrupted call is not a failure: the unsent bytes stay
            // queued, and the worker waits for EPOLLOUT to go on with them.
            if (written < 0) return errno == EAGAIN || errno == EINTR;
            consume(static_cast<std::size_t>(written));
        }
        return true;
    }

private:
    // A segment holds either copied bytes or a blob, never both; a non-empty blob marks which of
    // the two counts.
    struct Segment {
        std::string bytes;
        std::string_view blob;
    };
    // Drops n written bytes from the front. With segments of 10 and 100 bytes, an offset of 4 and
    // n = 20, the first 6 bytes finish and remove the first segment, and the other 14 become the
    // offset into the second.
    void consume(std::size_t n) {
        while (n > 0) {
            auto& front = segments_.front();
            const std::size_t size = front.blob.empty() ? front.bytes.size() : front.blob.size();
            const std::size_t left = size - offset_;
            if (n < left) {
                offset_ += n;
                return;
            }
            n -= left;
            offset_ = 0;
            segments_.pop_front();
        }
    }
    std::deque<Segment> segments_;
    std::size_t offset_ = 0;
};

// Send times are kept in a ring indexed by call number, so a connection must not have more than
// 4096 calls in flight or a new stamp would overwrite one still needed. Being a divisor of the id
// range 2^19, it also lets an answer's reduced number find the right slot: call 524293 comes back
// as 5, and both give slot 5.
constexpr std::size_t ring_size = 4096;

// State of one connection. Its FrameReader can be neither copied nor moved, so Conn cannot be
// either; the vectors are created at full size, and epoll and the workers can hold plain pointers
// into them. The send ring takes 32 KiB per connection, idle ones included.
struct Conn {
    int fd = -1;
    // Stays null in raw mode, so code that uses it must check the mode first.
    std::unique_ptr<Protocol> protocol;
    FrameReader reader{64 * 1024};
    OutQueue out;
    std::vector<std::uint64_t> sent_at = std::vector<std::uint64_t>(ring_size);
    std::uint32_t next_seq = 0;
    std::uint32_t answered_in_order = 0;
    int in_flight = 0;
    std::uint64_t sent = 0;
    std::size_t raw_pending = 0;  // raw mode: bytes of the current answer received so far
    bool dead = false;
    bool want_out = false;
};

struct Stats {
    std::uint64_t calls = 0, rows = 0, errors = 0, bytes = 0;
    // 32 bits of nanoseconds reach about 4.29 s; answered() caps longer latencies at that maximum.
    std::vector<std::uint32_t> latencies_ns;
};

struct Shared {
    std::atomic<bool> go{false};
    std::atomic<bool> stop_sending{false};
    std::atomic<int> running{0};
    // Plain fields, written by the main thread before it stores `go` with release order. Workers
    // read them only after loading `go` with acquire order, which makes the values visible to them
    // without a lock.
    std::uint64_t start_ns = 0, window_start_ns = 0, window_end_ns = 0;
};

class Worker {
public:
    // Registers the share with this worker's own epoll set. Each connection belongs to one worker,
    // so its state needs no locking. The pointers stored in the events require the connections to
    // outlive the worker; its destructor closes the epoll descriptor but not the sockets.
    Worker(const Settings& s, Shared& shared, std::vector<Conn*> conns) : s_(s), shared_(shared), conns_(std::move(conns)) {
        ep_ = ::epoll_create1(0);
        for (auto* c : conns_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = c;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
        }
        // Room for about a million latencies up front, so that growing the vector does not disturb
        // the measurement before then.
        stats_.latencies_ns.reserve(1 << 20);
    }
    ~Worker() { ::close(ep_); }

    void run() {
        while (!shared_.go.load(std::memory_order_acquire)) std::this_thread::yield();
        const std::uint64_t t = now_ns();
        for (auto* c : conns_) {
            top_up(*c, t);
            send(*c);
        }
        std::vector<char> buffer(256 * 1024);
        epoll_event events[256];
        while (!finished()) {
            // The 50 ms limit makes the loop check finished() even when no connection has anything
            // to report, which is how it notices the end of the window.
            int n = ::epoll_wait(ep_, events, 256, 50);
            // One time stamp serves the whole batch: it is the arrival time of each answer in it
            // and the send time of the calls that follow them.
            const std::uint64_t at = now_ns();
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Conn*>(events[i].data.ptr);
                if (c->dead) continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(*c, buffer, at);
                // Runs after EPOLLOUT alone as well as after a read, so it sends both newly queued
                // calls and what an earlier write left behind.
                if (!c->dead) send(*c);
            }
        }
        shared_.running.fetch_sub(1);
    }

    Stats& stats() { return stats_; }

private:
    // With a call count everything is measured. In a timed run only the window counts, start
    // included and end excluded: with a warmup of 1 s and 5 s of measuring, answers from second 1
    // up to second 6.
    bool measuring(std::uint64_t at) const {
        return s_.calls > 0 || (at >= shared_.window_start_ns && at < shared_.window_end_ns);
    }

    bool finished() const {
        // A timed run waits at most 2 s after the window for outstanding answers; a run by call
        // count has no such limit.
        if (s_.calls == 0 && now_ns() > shared_.window_end_ns + 2'000'000'000ull) return true;
        return std::all_of(conns_.begin(), conns_.end(), [&](Conn* c) {
            return c->dead || (c->in_flight == 0 && (s_.calls ? c->sent >= s_.calls : shared_.stop_sending.load()));
        });
    }

    bool may_send(const Conn& c, std::uint64_t at) const {
        if (s_.calls) return c.sent < s_.calls;
        return at < shared_.window_end_ns;
    }

    // Fills the connection up to its depth but only queues the bytes; send() writes them later, so
    // several calls can leave in one write. The blob must be queued straight after the frames of
    // its own call, since it is the unframed rest of them.
    void top_up(Conn& c, std::uint64_t at) {
        while (c.in_flight < s_.depth && may_send(c, at)) {
            const std::uint32_t seq = c.next_seq++;
            c.sent_at[seq % ring_size] = at;
            if (s_.protocol.mode == "raw") raw_call(c);
            else {
                c.protocol->append_call(c.out.small(), seq);
                if (auto blob = c.protocol->blob(); !blob.empty()) c.out.add_blob(blob);
            }
            ++c.in_flight;
            ++c.sent;
        }
    }

    void raw_call(Conn& c) {
        // Built once, on the first call, and then shared by the worker's connections. Queued
        // segments point into it, so it must not change afterwards.
        if (raw_frame_.empty()) {
            std::size_t size = s_.protocol.shape == "upload" ? s_.protocol.blob_size : s_.protocol.size;
            raw_frame_ = frame_header(op_binary, size) + std::string(size, 'r');
        }
        c.out.add_blob(raw_frame_);
    }

    void send(Conn& c) {
        if (c.out.empty()) return;
        if (!c.out.flush(c.fd)) return fail(c);
        // EPOLLOUT is asked for only while bytes are left over. The set is level-triggered, so a
        // writable socket would otherwise wake the loop at once on each wait. Comparing with
        // want_out saves a system call when nothing changes.
        const bool want = !c.out.empty();
        if (want != c.want_out) {
            epoll_event ev{};
            ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
            c.want_out = want;
        }
    }

    void receive(Conn& c, std::vector<char>& buffer, std::uint64_t at) {
        for (;;) {
            ssize_t n = ::read(c.fd, buffer.data(), buffer.size());
            if (n == 0) return fail(c);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) fail(c);
                break;
            }
            if (measuring(at)) stats_.bytes += static_cast<std::size_t>(n);
            std::string_view data(buffer.data(), static_cast<std::size_t>(n));
            if (s_.protocol.mode == "raw") raw_answers(c, data, at);
            else c.reader.feed(data, [&](const Message& m) { on_message(c, m, at); });
            // A short read means the socket was most likely drained, which saves a further read
            // just to get EAGAIN. Bytes arriving later are not lost, since level-triggered epoll
            // reports them on the next wait.
            if (static_cast<std::size_t>(n) < buffer.size()) break;
        }
        top_up(c, at);
    }

    void raw_answers(Conn& c, std::string_view data, std::uint64_t at) {
        // Raw answers are not parsed: each stretch of bytes as long as one request counts as one
        // answer. With 100-byte frames, 250 bytes received give two answers and leave 50 pending
        // for the next read.
        const std::size_t per_call = raw_frame_.size();
        c.raw_pending += data.size();
        while (c.raw_pending >= per_call) {
            c.raw_pending -= per_call;
            answered(c, {Outcome::reply}, at);
        }
    }

    void on_message(Conn& c, const Message& m, std::uint64_t at) {
        if (m.op == op_ping) {
            append_frame(c.out.small(), op_pong, m.payload);
            return;
        }
        if (m.op == op_close) return fail(c);
        std::string answer;  // protocol-level answers, such as Socket.IO pongs
        auto outcome = c.protocol->on_message(m, answer);
        if (!answer.empty()) c.out.small() += answer;
        if (outcome.kind == Outcome::row && measuring(at)) ++stats_.rows;
        // Only a reply ends a call and frees its place in flight; the rows of a stream are just
        // counted.
        if (outcome.kind == Outcome::reply) answered(c, outcome, at);
    }

    void answered(Conn& c, const Outcome& outcome, std::uint64_t at) {
        // A negative number means that the protocol answers in order, so the count of earlier
        // answers on this connection gives the call's number.
        const std::uint32_t seq = outcome.seq >= 0 ? static_cast<std::uint32_t>(outcome.seq) : c.answered_in_order;
        ++c.answered_in_order;
        // Must come before the measuring check: answers during warmup or after the window are not
        // recorded, but they still have to free their place, or no further calls would go out and
        // finished() would keep waiting.
        --c.in_flight;
        if (!measuring(at)) return;
        ++stats_.calls;
        if (outcome.error) ++stats_.errors;
        const std::uint64_t latency = at - c.sent_at[seq % ring_size];
        stats_.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(latency, UINT32_MAX)));
    }

    // Counts one error per connection, whether or not the window is open, and takes the socket out
    // of epoll so a hang-up is not reported over and over. The descriptor stays open until run()
    // closes it, and finished() treats the connection as done despite its calls in flight.
    void fail(Conn& c) {
        if (c.dead) return;
        c.dead = true;
        ++stats_.errors;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    const Settings& s_;
    Shared& shared_;
    std::vector<Conn*> conns_;
    int ep_;
    Stats stats_;
    std::string raw_frame_;
};

// Connects, upgrades and greets one connection, blocking until it is ready.
void open_connection(Conn& c, const Settings& s) {
    c.fd = connect_loopback(s.port);
    if (c.fd < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    if (s.protocol.mode == "raw") return;
    c.protocol = make_protocol(s.protocol);
    std::string leftover;
    upgrade(c.fd, s.port, c.protocol->path(), s.compress, leftover);
    if (!c.protocol->server_greets()) {
        // A server that does not greet is expected to stay silent until the first call, so early
        // bytes are taken as a protocol error.
        if (!leftover.empty()) throw std::runtime_error("unexpected bytes after the upgrade");
        return;
    }
    bool ready = false;
    auto sink = [&](const Message& m) {
        std::string answer;
        // Once ready is true, greet() is not called for later messages in the same bytes.
        ready = ready || c.protocol->greet(m, answer);
        if (!answer.empty() && ::write(c.fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            throw std::runtime_error("cannot answer the greeting");
    };
    // The greeting may arrive together with the upgrade answer. Feeding those bytes first matters,
    // because a blocking read could otherwise wait for a message that is already here.
    c.reader.feed(leftover, sink);
    char buf[4096];
    while (!ready) {
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("closed before it was ready");
        c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)), sink);
    }
}

// Opens every connection, each thread its share one after another as the workers will hold
// them, so that the server, not one client's round trips, sets the pace; returns connections
// opened per second.
double open_connections(std::vector<Conn>& conns, const Settings& s, int threads) {
    const std::uint64_t start = now_ns();
    // Thread t opens connections t, t + step, t + 2 * step and so on: with 10 connections and 4
    // threads, thread 0 opens 0, 4 and 8. At least one thread runs even when the list is empty.
    const auto step = static_cast<std::size_t>(std::max(1, std::min<int>(threads, static_cast<int>(conns.size()))));
    std::vector<std::thread> openers;
    std::vector<std::exception_ptr> failures(step);
    for (std::size_t t = 0; t < step; ++t) {
        openers.emplace_back([&, t] {
            try {
                for (std::size_t i = t; i < conns.size(); i += step) open_connection(conns[i], s);
            } catch (...) {
                // An exception leaving a thread function would end the program, so each thread
                // stores its own in a separate slot, without a lock, and the first one found is
                // rethrown after the joins.
                failures[t] = std::current_exception();
            }
        });
    }
    for (auto& t : openers) t.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
    return static_cast<double>(conns.size()) / (static_cast<double>(now_ns() - start) / 1e9);
}

// Reads one number from Linux's /proc status file. A line such as "VmRSS:   5120 kB" gives 5120,
// since std::stol skips leading blanks and stops at the unit. Gives -1 when the file cannot be
// opened or has no such field.
long status_kb(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Takes the element at the truncated rank p * (n - 1): for 101 values and p = 0.99 that is index
// 99. It reorders the vector without fully sorting it, which later calls can bear because they do
// not depend on the order. No values give 0.
std::uint32_t percentile(std::vector<std::uint32_t>& v, double p) {
    if (v.empty()) return 0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

Settings parse(int argc, char** argv) {
    Settings s;
    auto& p = s.protocol;
    p.mode = "corvane";
    p.format = "msgpack";
    p.func = "Showcase.echo";
    p.shape = "call";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it returns, so the loop does not read it as an option; it must be
        // called only once an option has matched.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port") s.port = std::stoi(value());
        else if (a == "--mode") p.mode = value();
        else if (a == "--format") p.format = value();
        else if (a == "--func") p.func = value();
        else if (a == "--shape") p.shape = value();
        else if (a == "--arg") p.arg = value();
        else if (a == "--size") p.size = std::stoul(value());
        else if (a == "--rows") p.rows = std::stoul(value());
        else if (a == "--blob-size") p.blob_size = std::stoul(value());
        else if (a == "--conns") s.conns = std::stoi(value());
        else if (a == "--depth") s.depth = std::stoi(value());
        else if (a == "--threads") s.threads = std::stoi(value());
        else if (a == "--seconds") s.seconds = std::stod(value());
        else if (a == "--warmup") s.warmup = std::stod(value());
        else if (a == "--calls") s.calls = std::stoull(value());
        else if (a == "--compress") s.compress = true;
        else if (a == "--server-pid") s.server_pid = std::stoi(value());
        else if (a == "--settle") s.settle = std::stod(value());
        else if (a == "--idle") s.idle = std::stoi(value());
        else throw std::invalid_argument("unknown option " + a);
    }
    if (s.port <= 0) throw std::invalid_argument("--port is required");
    if (s.calls == 0 && s.seconds <= 0) s.seconds = 5;
    // Taken before the next line limits threads to the number of connections, because the idle
    // ones may be far more: --threads 8 --conns 2 gives 8 openers for the idle connections but 2
    // workers.
    s.open_threads = std::max(1, s.threads);
    s.threads = std::max(1, std::min(s.threads, s.conns));
    return s;
}

int run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a server that drops a connection is an error, not our end
    rlimit files{};
    // Each connection needs a descriptor, so the soft limit is raised to the hard one before any
    // is opened.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Read before the first connection is opened, so the later figure includes what the server
    // holds for the connections.
    const long rss_before = s.server_pid ? status_kb(s.server_pid, "VmRSS:") : -1;
    std::vector<Conn> idle(static_cast<std::size_t>(s.idle));
    const double idle_open_rate = idle.empty() ? 0 : open_connections(idle, s, s.open_threads);
    std::vector<Conn> conns(static_cast<std::size_t>(s.conns));
    const double open_rate = open_connections(conns, s, s.threads);
    // Opening relies on blocking sockets, while the workers rely on EAGAIN to stop reading and
    // writing, so the switch falls between the two. The idle sockets are not touched by a worker
    // and stay blocking.
    for (auto& c : conns) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL, 0) | O_NONBLOCK);

    Shared shared;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < s.threads; ++t) {
        std::vector<Conn*> mine;
        for (std::size_t i = static_cast<std::size_t>(t); i < conns.size(); i += static_cast<std::size_t>(s.threads))
            mine.push_back(&conns[i]);
        workers.push_back(std::make_unique<Worker>(s, shared, std::move(mine)));
    }
    shared.running = s.threads;
    std::vector<std::thread> threads;
    // The lambda keeps a reference to the vector's element, so `workers` must not grow once
    // threads are started.
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    // The threads already exist and wait for `go`, so the time to create them falls outside the
    // measured span.
    shared.start_ns = now_ns();
    shared.window_start_ns = shared.start_ns + static_cast<std::uint64_t>(s.warmup * 1e9);
    shared.window_end_ns = shared.window_start_ns + static_cast<std::uint64_t>(s.seconds * 1e9);
    shared.go.store(true, std::memory_order_release);
    if (s.calls == 0) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(shared.window_end_ns)));
        shared.stop_sending = true;
    }
    for (auto& t : threads) t.join();
    const std::uint64_t end_ns = now_ns();

    Stats all;
    // The joins above make it possible to read each worker's figures without a lock.
    for (auto& w : workers) {
        auto& st = w->stats();
        all.calls += st.calls;
        all.rows += st.rows;
        all.errors += st.errors;
        all.bytes += st.bytes;
        all.latencies_ns.insert(all.latencies_ns.end(), st.latencies_ns.begin(), st.latencies_ns.end());
    }
    // A run by call count lasts from the start signal until the last worker ends. A timed run
    // divides by the window's length, because only answers inside it were counted.
    const double elapsed = s.calls ? static_cast<double>(end_ns - shared.start_ns) / 1e9 : s.seconds;
    long rss_after = -1, hwm_after = -1;
    if (s.server_pid) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s.settle));
        rss_after = status_kb(s.server_pid, "VmRSS:");
        hwm_after = status_kb(s.server_pid, "VmHWM:");
    }
    // Idle connections the server dropped meanwhile (say, for a ping left unanswered).
    std::vector<pollfd> watched;
    for (auto& c : idle) watched.push_back({c.fd, POLLRDHUP, 0});
    int idle_dropped = 0;
    // A zero timeout only takes the present state. POLLHUP and POLLERR are reported without being
    // asked for, so they are tested here although only POLLRDHUP was requested.
    if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0)
        for (const auto& w : watched) idle_dropped += (w.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // Counts blob bytes of answered calls only, without frame headers or uploads cut off by the
    // end of the run.
    const double sent_bytes = s.protocol.shape == "upload" ? static_cast<double>(all.calls) * s.protocol.blob_size : 0;
    std::printf(
        "{\"calls\": %llu, \"seconds\": %.3f, \"rate\": %.1f, \"rows\": %llu, \"rows_rate\": %.1f, "
        "\"upload_bytes_rate\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"open_rate\": %.1f, "
        "\"errors\": %llu, "
        "\"rss_before_kb\": %ld, \"rss_after_kb\": %ld, \"hwm_after_kb\": %ld, "
        "\"idle\": %d, \"idle_open_rate\": %.1f, \"idle_dropped\": %d}\n",
        static_cast<unsigned long long>(all.calls), elapsed, static_cast<double>(all.calls) / elapsed,
        static_cast<unsigned long long>(all.rows), static_cast<double>(all.rows) / elapsed, sent_bytes / elapsed,
        percentile(all.latencies_ns, 0.5) / 1e3, percentile(all.latencies_ns, 0.99) / 1e3,
        percentile(all.latencies_ns, 0.999) / 1e3, open_rate, static_cast<unsigned long long>(all.errors), rss_before,
        rss_after, hwm_after, s.idle, idle_open_rate, idle_dropped);
    std::fflush(stdout);
    for (auto& c : conns) ::close(c.fd);
    // Reset rather than closed: thousands of closed connections would hold as many loopback
    // ports in TIME_WAIT, which the next run needs.
    const linger reset{1, 0};
    for (auto& c : idle) {
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c.fd);
    }
    return 0;
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
    // Bad options, a failed connection and a refused upgrade all arrive here as exceptions and end
    // as one line on stderr and exit status 1, leaving stdout for the JSON line.
    try {
        return loadgen::run(loadgen::parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "corvane-loadgen: " << e.what() << "\n";
        return 1;
    }
}
