#include "websocket/close_listeners.hpp"

#include "websocket/connection_state.hpp"

#include <corvane/errors.hpp>

namespace corvane::detail {

bool CloseListeners::add(const void* owner, std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    listeners_[owner] = std::move(listener);
    return true;
}

void CloseListeners::run_all() {
    std::map<const void*, std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        listeners.swap(listeners_);
    }
    // Run unlocked: a listener may take locks of its own that `add` callers hold.
    for (auto& [owner, listener] : listeners) {
        try {
            listener();
        } catch (const std::exception& e) {
            rpc_logger()->error("A close listener failed: {}", describe(e));
        }
    }
}

}  // namespace corvane::detail
