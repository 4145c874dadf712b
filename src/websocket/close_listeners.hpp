#pragma once
// Code outside the protocol that must hear of a connection's close (the topic relay, which
// unsubscribes the connection). Listeners may be added from any thread; `onClose` runs them
// once, on the loop thread.

#include <functional>
#include <map>
#include <mutex>

namespace corvane::detail {

class CloseListeners {
public:
    /// Adds the listener of `owner`, replacing the one it added before. False, and nothing
    /// added, when the connection has already closed: the caller acts on the close itself.
    bool add(const void* owner, std::function<void()> listener);
    /// Marks the connection closed and runs every listener once; a listener's failure is
    /// logged and the others still run.
    void run_all();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::map<const void*, std::function<void()>> listeners_;
};

}  // namespace corvane::detail
