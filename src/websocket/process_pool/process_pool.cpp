/*
 * Runs queued jobs in worker processes, with one detached thread serving each worker slot. start
 * forks a fork server, has it spawn the workers and only then creates the threads. A serving
 * thread takes a job, exchanges one frame each way with its worker and passes the outcome to the
 * job's callback. If that exchange fails, the job gets a failure outcome and the slot a new
 * worker. One mutex guards the queue, the slots and the running flag, another the conversation
 * with the fork server.
 */
#include "websocket/process_pool/process_pool.hpp"

#include "websocket/process_pool/framing.hpp"
#include "websocket/process_pool/worker_process.hpp"

#include <corvane/errors.hpp>
#include <corvane/log.hpp>
#include <corvane/process_pool.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane {
namespace detail {
namespace {

struct Job {
    Value message;
    JobDone done;
};

// Both fields are -1 when there is no worker; spawn never returns a pid without a descriptor.
struct Worker {
    int pid = -1;
    int fd = -1;
};

class ProcessPool {
public:
    void start(std::size_t count) {
        std::lock_guard lock(mutex_);
        // A repeated start does nothing, even with a different count.
        if (running_) return;
        // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
        // requested.
        if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
        const int threads = thread_count();
        // fork copies only the calling thread, so a lock held by another would stay locked in the
        // child forever. An unreadable count of -1 is refused as well.
        if (threads != 1)
            throw RuntimeError("worker processes must be started while the process has one thread (it has " +
                               std::to_string(threads) + ")");
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
            throw RuntimeError("cannot create the fork server's socket");
        pid_t pid = ::fork();
        if (pid < 0) throw RuntimeError("cannot fork the fork server");
        // Each process closes the end it does not use; otherwise it would keep the peer's end open
        // and never see end of file.
        if (pid == 0) {
            ::close(control[0]);
            fork_server_main(control[1]);
        }
        ::close(control[1]);
        control_fd_ = control[0];
        workers_.resize(count);
        // Every worker is forked by the fork server before this process starts a thread.
        for (auto& w : workers_) w = spawn();
        running_ = true;
        // The new threads block on the mutex in take until start returns.
        for (std::size_t i = 0; i < count; ++i) std::thread([this, i] { serve(i); }).detach();
    }

    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    std::vector<int> pids() {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (auto& w : workers_)
            if (w.pid > 0) out.push_back(w.pid);
        return out;
    }

    // On false the job is dropped without its callback being called, so the caller must report
    // that itself.
    bool submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) return false;
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

private:
    // Asks the fork server for a new worker; an invalid worker when it cannot.
    Worker spawn() {
        // Request, reply and descriptor form one exchange; interleaved calls could pair one
        // worker's pid with another's descriptor.
        std::lock_guard lock(control_mutex_);
        Worker w;
        if (!write_frame(control_fd_, Value{{"spawn", true}})) return w;
        auto reply = read_frame(control_fd_);
        if (!reply || !reply->contains("pid") || reply->at("pid").get<int>() <= 0) return w;
        w.pid = reply->at("pid").get<int>();
        w.fd = receive_descriptor(control_fd_);
        // Clearing the pid keeps the half-made worker out of pids().
        if (w.fd < 0) w.pid = -1;
        return w;
    }

    Job take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        Job job = std::move(queue_.front());
        queue_.pop_front();
        return job;
    }

    static Value failure(const std::string& message) {
        return Value{{"ok", false}, {"type", "BrokenProcessPool"}, {"message", message}};
    }

    void serve(std::size_t index) {
        for (;;) {
            Job job = take();
            Worker w;
            {
                // After start only this thread writes this slot, so the copy stays current while
                // the job runs without the lock.
                std::lock_guard lock(mutex_);
                w = workers_[index];
            }
            std::optional<Value> outcome;
            // The outcome stays empty if there is no worker, the write fails or no readable reply
            // comes. The job is not sent again, as it may already have run in part.
            if (w.fd >= 0 && write_frame(w.fd, job.message)) outcome = read_frame(w.fd);
            if (!outcome) {
                outcome = failure(w.fd < 0 ? "no worker process is available"
                                           : "worker process " + std::to_string(w.pid) +
                                                 " terminated abruptly while running the job");
                log::get("corvane.websocket.rpc")->error("Worker process {} died; starting a new one", w.pid);
                if (w.fd >= 0) ::close(w.fd);
                // Spawned before the mutex is taken, so submit is not held up meanwhile. If it
                // fails, the slot stays without a worker and the next job taken here fails and
                // tries again.
                Worker replacement = spawn();
                std::lock_guard lock(mutex_);
                workers_[index] = replacement;
            }
            // Runs on the serving thread with no lock held, so the callback may submit more jobs,
            // but while it runs this worker gets no new one.
            job.done(std::move(*outcome));
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::vector<Worker> workers_;
    bool running_ = false;
    std::mutex control_mutex_;
    int control_fd_ = -1;
};

// Never destroyed: its threads serve until the process exits, and the worker processes end
// when their sockets close with it.
ProcessPool& pool() {
    static auto* instance = new ProcessPool;
    return *instance;
}

}  // namespace

bool submit_cpu_bound_job(Value job, JobDone done) { return pool().submit(Job{std::move(job), std::move(done)}); }

}  // namespace detail

void start_worker_processes(std::size_t count) { detail::pool().start(count); }

bool worker_processes_running() { return detail::pool().running(); }

std::vector<int> worker_process_ids() { return detail::pool().pids(); }

}  // namespace corvane
