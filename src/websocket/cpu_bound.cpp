#include "websocket/cpu_bound.hpp"

#include "websocket/process_pool/process_pool.hpp"
#include "util/log_safe.hpp"

namespace corvane::detail {
namespace {

struct PendingJob {
    Conn self;
    CallRecord record;
    std::shared_ptr<CallOutcome> outcome;
    std::weak_ptr<LoopEvent> done;
    double started;
};

// On the loop thread, once the job's outcome has come back.
void _deliver(PendingJob job, Value outcome) {
    auto& state = state_of(*job.self);
    const std::string& funcName = job.record.funcName;
    if (!job.outcome->try_answer()) {
        state._timed_out_calls.remove(job.outcome);
        rpc_logger()->warn("Discarding late reply from timed-out cpu_bound RPC {}", funcName);
        return;
    }
    if (auto event = job.done.lock()) event->set();
    if (!outcome.value("ok", false)) {
        _record_metrics(*job.self, funcName, job.started, false);
        const std::string text = outcome.value("type", std::string("Exception")) + ": " + outcome.value("message", std::string());
        rpc_logger()->error("cpu_bound RPC {} failed: {}", funcName, log_safe(text));
        _safe_send_error(*job.self, funcName, job.record.callId, text, true);
        return;
    }
    _record_metrics(*job.self, funcName, job.started, true);
    CallResponse response;
    response.funcName = funcName;
    response.funcNameAttachment = job.record.funcNameAttachment;
    response.returnValue = CallResult(std::move(outcome["result"]));
    response.callId = job.record.callId;
    response.isReturnBinary = job.record.isReturnBinary;
    _reply_or_error(job.self, std::move(response));
}

}  // namespace

bool _run_cpu_bound(Conn self, const FuncEntry& entry, const CallRecord& record, std::shared_ptr<CallOutcome> outcome,
                    const std::shared_ptr<LoopEvent>& done) {
    const auto& target = *entry.cpu_target;
    Value prefix_args = Value::array();
    if (entry.wants_session_id) prefix_args.push_back(record.session_id);
    Value job = Value::array({target.module_name, target.qualname, target.needs_self, std::move(prefix_args), record.args});
    auto loop = state_of(*self).loop;
    // Copies the record, because the caller passes its own to the thread pool when this returns
    // false.
    PendingJob pending{self, record, std::move(outcome), done, wall_clock_seconds()};
    return submit_cpu_bound_job(std::move(job), [loop, pending = std::move(pending)](Value result) mutable {
        loop->post([pending = std::move(pending), result = std::move(result)]() mutable {
            _deliver(std::move(pending), std::move(result));
        });
    });
}

}  // namespace corvane::detail
