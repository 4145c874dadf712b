#include "websocket/dispatch.hpp"

#include "websocket/cpu_bound.hpp"
#include "websocket/runner.hpp"
#include "websocket/runtime/thread_pool.hpp"
#include "util/log_safe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

namespace corvane::detail {
namespace {

constexpr std::size_t max_func_name_length = 256;

std::size_t count_characters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` holds "__", "eval", "exec", "compile" or "import", in any case. One pass
// that looks further only at the first letter of a pattern: this runs for every call.
bool looks_dangerous(std::string_view name) {
    auto holds_at = [name](std::size_t i, std::string_view rest) {
        if (name.size() - i < rest.size()) return false;
        for (std::size_t k = 0; k < rest.size(); ++k)
            if (lower(name[i + k]) != rest[k]) return false;
        return true;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        switch (lower(name[i])) {
            case '_': if (holds_at(i + 1, "_")) return true; break;
            case 'e': if (holds_at(i + 1, "val") || holds_at(i + 1, "xec")) return true; break;
            case 'c': if (holds_at(i + 1, "ompile")) return true; break;
            case 'i': if (holds_at(i + 1, "mport")) return true; break;
            default: break;
        }
    }
    return false;
}

void check_name_length(const std::string& name) {
    if (count_characters(name) > max_func_name_length) throw ValueError("'funcName' is too long (max 256 characters)");
}

// Names that look like attempts to reach the runtime rather than a registered function.
// Returns whether the name passed without a warning.
bool check_dangerous_name(WebSocketRPCServerProtocol& self, const std::string& name) {
    if (!looks_dangerous(name)) return true;
    if (!state_of(self).switcher.contains(name)) {
        rpc_logger()->warn("Blocked dangerous unregistered function name: {}", log_safe(name));
        throw ValueError("Function name not allowed: " + name);
    }
    rpc_logger()->warn("Potentially dangerous function name detected: {}", log_safe(name));
    return false;
}

// Without a deadline the call runs within the message's own task, which the connection
// tracks: no second task and no completion event to wait for.
Task<void> run_on_loop_untimed(Conn self, CallRecord&& record, FuncEntryPtr entry) {
    return run_and_reply(std::move(self), std::move(record), std::move(entry));
}

// With a deadline the call runs as a task of its own, which the deadline cancels.
Task<void> run_on_loop(Conn self, CallRecord record, Timeout timeout) {
    auto& state = state_of(*self);
    const std::string funcName = record.funcName;
    const Value call_id = record.callId;
    const double started = wall_clock_seconds();

    auto done = std::make_shared<LoopEvent>(state.loop->executor());
    auto result = std::make_shared<std::optional<CallResponse>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto task = spawn_tracked(state.loop->executor(), state._active_tasks,
                              NewWorker(self, std::move(record)),
                              [self, done, result, failure](std::exception_ptr e, CallResponse response) {
                                  if (e) *failure = e;
                                  else *result = std::move(response);
                                  done->set();
                              });
    const bool finished = co_await done->wait(timeout.seconds());
    if (!finished) {
        task->cancel();
        _record_metrics(*self, funcName, started, false);
        rpc_logger()->error("RPC {} timed out after {}s", funcName, timeout.text());
        _safe_send_error(*self, funcName, call_id, "RPC timed out after " + timeout.text() + "s", true);
        co_return;
    }
    if (*failure) {
        if (task->cancel_requested) co_return;  // cancelled with the connection: no report
        _record_metrics(*self, funcName, started, false);
        std::rethrow_exception(*failure);
    }
    _record_metrics(*self, funcName, started, true);
    auto rest = begin_reply(self, **result);
    if (rest) co_await std::move(*rest);
}

void run_in_pool(Conn self, CallRecord&& record, const FuncEntryPtr& entry, std::optional<Timeout> timeout) {
    auto& state = state_of(*self);
    auto outcome = std::make_shared<CallOutcome>();
    std::shared_ptr<LoopEvent> done;
    if (timeout) done = std::make_shared<LoopEvent>(state.loop->executor());
    // Without worker processes (not started), cpu_bound work shares the thread pool.
    const bool in_process = entry && entry->cpu_bound && entry->cpu_target &&
                            _run_cpu_bound(self, *entry, record, outcome, done);
    if (timeout) _watch_sync_timeout(self, done, outcome, record.funcName, record.callId, *timeout);
    if (!in_process)
        submit_to_thread_pool(std::move(self), std::move(record), std::move(outcome), std::move(done),
                              entry && entry->one_at_a_time);
}

// Runs on a worker thread: the session may ask its storage.
Task<bool> ask_is_logged_in(std::shared_ptr<SessionServices> session) { co_return session->isLoggedIn(); }

}  // namespace

bool _validate_input(WebSocketRPCServerProtocol& self, const Value& obj) {
    if (!obj.is_object()) throw ValueError("RPC call must be a dictionary");
    const auto name = obj.find("funcName");
    if (name == obj.end()) throw ValueError("RPC call must include 'funcName'");
    if (!name->is_string()) throw ValueError("'funcName' must be a string");
    const auto& text = name->get_ref<const std::string&>();
    check_name_length(text);
    if (const auto args = obj.find("args"); args != obj.end() && !args->is_object())
        throw ValueError("'args' must be a dictionary");
    check_dangerous_name(self, text);
    return true;
}

bool _check_rate_limit(WebSocketRPCServerProtocol& self, const std::string& funcName) {
    auto& all = state_of(self)._rate_limit_calls;
    const double current_time = ProtocolAccess::now(self);
    const double cutoff = current_time - self._rate_limit_window.seconds();
    // Names whose times have all expired are dropped, so the map cannot grow with random names.
    auto& prune_at = state_of(self).rate_limit_prune_at;
    if (all.size() >= prune_at) {
        std::erase_if(all, [&](const auto& kv) { return kv.second.empty() || kv.second.back() < cutoff; });
        prune_at = std::max<std::size_t>(64, all.size() * 2);
    }
    auto& calls = all[funcName];
    while (!calls.empty() && calls.front() < cutoff) calls.pop_front();
    if (static_cast<std::int64_t>(calls.size()) >= self._rate_limit_max_calls) {
        rpc_logger()->warn("Rate limit exceeded for function {}: {} calls in {}s", funcName, calls.size(),
                           self._rate_limit_window.text());
        return false;
    }
    calls.push_back(current_time);
    return true;
}

Task<bool> _is_authenticated(Conn self) {
    auto session = self->session_context();
    if (!session) co_return false;
    // Each awaited value gets a variable of its own: g++ 12 miscompiles co_await inside
    // co_return and inside conditions.
    bool logged_in = co_await boost::asio::co_spawn(thread_pool(), ask_is_logged_in(std::move(session)),
                                                    boost::asio::use_awaitable);
    co_return logged_in;
}

namespace {

// Runs an admitted call: on the loop (awaited here) or on a pool (started, not awaited).
// The record passes by reference down to the task or pool job that keeps it.
std::optional<Task<void>> run_admitted(Conn self, CallRecord&& record, const FuncEntryPtr& entry) {
    std::optional<Timeout> timeout = entry ? entry->timeout : std::nullopt;
    if (!timeout) timeout = self->rpc_default_timeout;
    if (timeout && !timeout->applies()) timeout.reset();
    if (entry && entry->is_coro) {
        if (timeout) return run_on_loop(std::move(self), std::move(record), *timeout);
        return run_on_loop_untimed(std::move(self), std::move(record), entry);
    }
    run_in_pool(std::move(self), std::move(record), entry, timeout);
    return std::nullopt;
}

Task<void> run_after_login(Conn self, CallRecord record, FuncEntryPtr entry) {
    bool logged_in = co_await _is_authenticated(self);
    if (!logged_in) {
        _safe_send_error(*self, record.funcName, record.callId, "Access denied! Login required.", true);
        co_return;
    }
    auto rest = run_admitted(self, std::move(record), entry);
    if (rest) co_await std::move(*rest);
}

// A call whose input is valid: the rate limit, the lookup and the login.
std::optional<Task<void>> admit_call(Conn self, CallRecord&& record) {
    if (!_check_rate_limit(*self, record.funcName)) {
        _safe_send_error(*self, record.funcName, record.callId,
                         "Rate limit exceeded for function " + record.funcName + ". Please try again later.", true);
        return std::nullopt;
    }
    FuncEntryPtr entry = state_of(*self).switcher.find(record.funcName);
    if (entry && entry->requires_auth) return run_after_login(std::move(self), std::move(record), std::move(entry));
    return run_admitted(std::move(self), std::move(record), entry);
}

void refuse_input(WebSocketRPCServerProtocol& self, const Value& name, const Value& call_id, const ValueError& e) {
    rpc_logger()->error("Input validation failed: {}", log_safe(e.what()));
    _safe_send_error(self, name, call_id, std::string("Invalid input: ") + e.what(), true);
}

}  // namespace

std::optional<Task<void>> start_call(Conn self, Value obj) {
    try {
        _validate_input(*self, obj);
    } catch (const ValueError& e) {
        const bool is_map = obj.is_object();
        refuse_input(*self, is_map && obj.contains("funcName") ? obj.at("funcName") : Value("unknown"),
                     is_map ? obj.value("callId", Value()) : Value(), e);
        return std::nullopt;
    }
    return admit_call(std::move(self), CallRecord::from_message(std::move(obj)));
}

std::optional<Task<void>> start_call(Conn self, CallRecord&& record) {
    try {
        // The checks depend on the name alone, and calls mostly repeat names: the last name
        // that passed them outright is not checked again.
        auto& passed = state_of(*self).last_passed_name;
        if (record.funcName != passed) {
            check_name_length(record.funcName);
            if (check_dangerous_name(*self, record.funcName)) passed = record.funcName;
        }
    } catch (const ValueError& e) {
        refuse_input(*self, record.funcName, record.callId, e);
        return std::nullopt;
    }
    return admit_call(std::move(self), std::move(record));
}

Task<void> callPythonFunction(Conn self, Value obj) {
    auto rest = start_call(std::move(self), std::move(obj));
    if (rest) co_await std::move(*rest);
}

}  // namespace corvane::detail
