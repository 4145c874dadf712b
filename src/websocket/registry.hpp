#pragma once
// The connection's function registry (`switcher`): name to entry, in registration order.
// The loop thread writes it while worker threads read it. A lookup is made under a short
// lock; a whole view is copy-on-write: a reader takes the current snapshot under the lock and
// keeps using it without any lock, and the next store copies a snapshot once handed out.
// Registering a connection's functions one after another therefore copies nothing, and a
// snapshot may be shared by many registries at once: every connection of a marked class starts
// from one built for the class (class_marks.cpp) and copies it only when it changes its own.

#include <corvane/rpc_function.hpp>
#include <corvane/timeout.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {
class WebSocketRPCServerProtocol;
}

namespace corvane::detail {

/// Where a worker process finds a function again.
struct CpuTarget {
    std::string module_name;
    std::string qualname;
    bool needs_self = false;
    friend bool operator==(const CpuTarget&, const CpuTarget&) = default;
};

/// One registry entry (`_FuncEntry`).
struct FuncEntry {
    /// The function as registered; the listings read its parameters and documentation.
    RpcFunctionPtr func;
    /// Set for a function bound to the connection whose registry holds the entry (a marked
    /// member function, a listing call): called with that connection in place of `func`'s
    /// own calls, so that one entry serves every connection of a class.
    std::function<CallResult(WebSocketRPCServerProtocol& conn, const Value& session_id, const Value& kwargs)> call_on;
    std::function<Task<CallResult>(WebSocketRPCServerProtocol& conn, Value session_id, Value kwargs)> call_async_on;
    bool is_coro = false;
    bool wants_session_id = false;
    bool cpu_bound = false;
    bool requires_auth = false;
    bool one_at_a_time = false;  // see RpcFunction::one_at_a_time
    std::optional<Timeout> timeout;
    std::optional<CpuTarget> cpu_target;

    /// Calls the function for a call that arrived on `conn`.
    CallResult call(WebSocketRPCServerProtocol& conn, const Value& session_id, const Value& kwargs) const {
        return call_on ? call_on(conn, session_id, kwargs) : func->call(session_id, kwargs);
    }
    Task<CallResult> call_async(WebSocketRPCServerProtocol& conn, Value session_id, Value kwargs) const {
        if (call_async_on) return call_async_on(conn, std::move(session_id), std::move(kwargs));
        return func->call_async(std::move(session_id), std::move(kwargs));
    }
};

using FuncEntryPtr = std::shared_ptr<const FuncEntry>;

/// The entry that registering `func` makes (registerPythonFunctionForRPC), and why a
/// `cpu_bound` function that a worker process cannot find again was made to run on the thread
/// pool instead (empty when it was not), for the registration to log.
struct NewEntry {
    std::shared_ptr<FuncEntry> entry;
    std::string cpu_fallback;
};
NewEntry make_entry(RpcFunctionPtr func, bool cpu_bound, bool requires_auth, std::optional<Timeout> timeout);

/// Logs the warning of a registration whose `cpu_bound` function falls back to the thread pool.
void warn_cpu_fallback(const std::string& funcName, const std::string& reason);

class Registry {
public:
    struct Snapshot {
        std::vector<std::pair<std::string, FuncEntryPtr>> entries;
        std::unordered_map<std::string, std::size_t> index;
    };

    using SnapshotPtr = std::shared_ptr<const Snapshot>;

    /// An empty registry; it shares one empty snapshot with every other until its first store.
    Registry() : snapshot_(empty()) {}

    /// The entry registered under `name`, or null.
    FuncEntryPtr find(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = snapshot_->index.find(name);
        return it == snapshot_->index.end() ? nullptr : snapshot_->entries[it->second].second;
    }

    bool contains(const std::string& name) const { return find(name) != nullptr; }

    /// Stores `entry` under `name`; an existing name keeps its position.
    void store(const std::string& name, FuncEntryPtr entry) {
        std::lock_guard lock(mutex_);
        Snapshot& next = writable();
        if (auto it = next.index.find(name); it != next.index.end()) {
            next.entries[it->second].second = std::move(entry);
        } else {
            // Changed in place, so a failure must leave it as it was.
            next.entries.emplace_back(name, std::move(entry));
            try {
                next.index.emplace(name, next.entries.size() - 1);
            } catch (...) {
                next.entries.pop_back();
                throw;
            }
        }
    }

    /// Empties the registry.
    void clear() {
        std::lock_guard lock(mutex_);
        snapshot_ = empty();
        own_ = nullptr;
    }

    /// Makes `shared` (which must never change) the registry's view, to be copied by the next store.
    void share(SnapshotPtr shared) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(shared);
        own_ = nullptr;
    }

    /// Moves the registry from `from` to `to` when `from` is its view: `to` must be `from`
    /// with `added` stored into it, and neither may ever change. Otherwise (the registry has
    /// changed on its own) stores `added` one by one.
    void extend(const SnapshotPtr& from, SnapshotPtr to, const std::vector<std::pair<std::string, FuncEntryPtr>>& added) {
        {
            std::lock_guard lock(mutex_);
            if (snapshot_ == from) {
                snapshot_ = std::move(to);
                own_ = nullptr;
                return;
            }
        }
        for (const auto& [name, entry] : added) store(name, entry);
    }

    /// A consistent view of the whole registry.
    SnapshotPtr snapshot() const {
        std::lock_guard lock(mutex_);
        own_ = nullptr;
        return snapshot_;
    }

private:
    static SnapshotPtr empty() {
        static const SnapshotPtr none = std::make_shared<const Snapshot>();
        return none;
    }

    // The snapshot to change, under the lock: the current one while it is this registry's own
    // and has not been handed out, else a copy that replaces it.
    Snapshot& writable() {
        if (!own_) {
            auto copy = std::make_shared<Snapshot>(*snapshot_);
            own_ = copy.get();
            snapshot_ = std::move(copy);
        }
        return *own_;
    }

    mutable std::mutex mutex_;
    SnapshotPtr snapshot_;
    // `snapshot_`, changeable: set while no one else can see it (made by this registry and not
    // handed out since), else null.
    mutable Snapshot* own_ = nullptr;
};

}  // namespace corvane::detail
