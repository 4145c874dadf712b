#pragma once
// The connection's function registry (`switcher`): name to entry, in registration order.
// The loop thread writes it while worker threads read it. A lookup is made under a short
// lock; a whole view is copy-on-write: a reader takes the current snapshot under the lock and
// keeps using it without any lock, and the next store copies a snapshot once handed out.
// Registering a connection's functions one after another therefore copies nothing.

#include <corvane/rpc_function.hpp>
#include <corvane/timeout.hpp>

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
    bool one_at_a_time = false;  // see RpcFunction::one_at_a_time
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
        snapshot_ = std::make_shared<Snapshot>();
        handed_out_ = false;
    }

    /// A consistent view of the whole registry.
    std::shared_ptr<const Snapshot> snapshot() const {
        std::lock_guard lock(mutex_);
        handed_out_ = true;
        return snapshot_;
    }

private:
    // The snapshot to change, under the lock: the current one unless it has been handed out,
    // else a copy that replaces it (and has not been handed out yet).
    Snapshot& writable() {
        if (handed_out_) {
            snapshot_ = std::make_shared<Snapshot>(*snapshot_);
            handed_out_ = false;
        }
        return *snapshot_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Snapshot> snapshot_;
    mutable bool handed_out_ = false;  // whether `snapshot_` has left the lock
};

}  // namespace corvane::detail
