/*
 * Spawns worker processes on request and runs jobs in them. The fork server answers a request on
 * its control socket by forking a child on one end of a new socket pair and passing the other end
 * back. The child then reads job frames and writes an outcome for each. Both loops exit the
 * process when `read_frame` yields nothing.
 */
#include "websocket/process_pool/worker_process.hpp"

#include "websocket/cpu_target.hpp"
#include "websocket/process_pool/framing.hpp"

#include <corvane/errors.hpp>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::detail {
namespace {

Value failure(const std::string& type, const std::string& message) {
    Value out = Value::object();
    out["ok"] = false;
    out["type"] = type;
    out["message"] = message;
    return out;
}

}  // namespace

Value _run_cpu_bound_job(const Value& job) {
    try {
        const auto& module_name = job.at(0).get_ref<const std::string&>();
        const auto& qualname = job.at(1).get_ref<const std::string&>();
        const Value& prefix_args = job.at(3);
        const Value& kwargs = job.at(4);
        RpcFunctionPtr fn = _resolve_cpu_bound_target(module_name, qualname);
        if (fn->kind != RpcFunction::Kind::plain || !fn->call)
            throw TypeError(qualname + " is not a plain function");
        // Only the first prefix argument is passed on, or null when the list is empty: [3] gives
        // 3, [] gives null.
        CallResult result = fn->call(prefix_args.empty() ? Value() : prefix_args.at(0), kwargs);
        if (result.stream) throw TypeError("a stream cannot be carried between processes");
        Value out = Value::object();
        out["ok"] = true;
        out["result"] = std::move(result.value);
        return out;
    } catch (const std::exception& e) {
        return failure(kind_name(e), e.what());
    } catch (...) {
        return failure("Exception", "unknown exception");
    }
}

void worker_process_main(int fd) {
    for (;;) {
        auto job = read_frame(fd);
        if (!job) ::_exit(0);
        Value outcome = _run_cpu_bound_job(*job);
        bool sent;
        try {
            sent = write_frame(fd, outcome);
            // A refused outcome is followed by a small failure message; only if that is refused
            // too does the process exit, so an oversized result costs the job, not the worker.
            if (!sent) sent = write_frame(fd, failure("ValueError", "the result is too large to carry back"));
        } catch (const std::exception& e) {
            // The result cannot be packed (nested too deeply): the job fails instead.
            sent = write_frame(fd, failure(kind_name(e), e.what()));
        }
        if (!sent) ::_exit(0);
    }
}

void fork_server_main(int control_fd) {
    // Children are reaped by the kernel; the server process learns of a death from its socket.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);
    for (;;) {
        auto request = read_frame(control_fd);
        if (!request) ::_exit(0);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            write_frame(control_fd, Value{{"pid", -1}});
            continue;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(control_fd);
            ::close(pair[0]);
            // An ignored signal stays ignored across fork, and a job that waits for a child of its
            // own could then not collect its exit status.
            std::signal(SIGCHLD, SIG_DFL);
            worker_process_main(pair[1]);
        }
        ::close(pair[1]);
        write_frame(control_fd, Value{{"pid", static_cast<int>(pid)}});
        // The pid goes first and tells whether a descriptor follows: -1, from a failed fork or
        // socketpair, comes without one.
        if (pid > 0) send_descriptor(control_fd, pair[0]);
        ::close(pair[0]);
    }
}

}  // namespace corvane::detail
