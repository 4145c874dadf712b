#pragma once
// The connection's function registry (`switcher`): name to entry, in registration order.
// The loop thread writes it while worker threads read it, so it is copy-on-write: a reader
// takes the current snapshot under a short lock and keeps using it without any lock. A
// snapshot no reader holds is changed in place: registering a connection's functions one by
// one copies nothing.

#include <corvane/rpc_function.hpp>
#include <corvane/timeout.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    RpcFunctionPtr func;
    bool is_coro = false;
    bool wants_session_id = false;
    bool cpu_bound = false;
    bool requires_auth = false;
    std::optional<Timeout> timeout;
    std::optional<CpuTarget> cpu_target;
};

using FuncEntryPtr = std::shared_ptr<const FuncEntry>;

class Registry {
public:
    struct Snapshot {
        std::vector<std::pair<std::string, FuncEntryPtr>> entries;
        std::unordered_map<std::string, std::size_t> index;
    };

    Registry() : snapshot_(std::make_shared<Snapshot>()) {}

    /// The entry registered under `name`, or null.
    FuncEntryPtr find(const std::string& name) const {
        auto snap = snapshot();
        auto it = snap->index.find(name);
        return it == snap->index.end() ? nullptr : snap->entries[it->second].second;
    }

    bool contains(const std::string& name) const { return find(name) != nullptr; }

    /// Stores `entry` under `name`; an existing name keeps its position.
    void store(const std::string& name, FuncEntryPtr entry) {
        std::lock_guard lock(mutex_);
        Snapshot& next = writable();
        if (auto it = next.index.find(name); it != next.index.end()) {
            next.entries[it->second].second = std::move(entry);
        } else {
            next.index.emplace(name, next.entries.size());
            next.entries.emplace_back(name, std::move(entry));
        }
    }

    /// Empties the registry.
    void clear() {
        std::lock_guard lock(mutex_);
        snapshot_ = std::make_shared<Snapshot>();
    }

    /// A consistent view of the whole registry.
    std::shared_ptr<const Snapshot> snapshot() const {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }

private:
    // The snapshot to change, under the lock: the current one when no reader holds it (a
    // reader only takes one under the lock, so none can start meanwhile), else a copy that
    // replaces it. The fence pairs with the release of a reader's last reference, so its
    // reads are over before the snapshot changes.
    Snapshot& writable() {
        if (snapshot_.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return *snapshot_;
        }
        snapshot_ = std::make_shared<Snapshot>(*snapshot_);
        return *snapshot_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Snapshot> snapshot_;
};

}  // namespace corvane::detail
