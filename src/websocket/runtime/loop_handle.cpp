/*
 * Ties a shared handle to its io_context through an Asio service. One mutex guards the closed flag
 * and the bound callbacks, so posting, binding and unbinding each happen wholly before or wholly
 * after the close.
 */
#include "websocket/runtime/loop_handle.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace corvane::detail {
namespace {

// Lives inside the io_context: its shutdown, which runs when the io_context is destroyed,
// closes the handle so that late posts from worker threads are refused.
class LoopHandleService : public boost::asio::execution_context::service {
public:
    using key_type = LoopHandleService;
    static inline boost::asio::execution_context::id id;

    explicit LoopHandleService(boost::asio::execution_context& ctx)
        : service(ctx),
          handle_(std::make_shared<LoopHandle>(static_cast<boost::asio::io_context&>(ctx).get_executor())) {}

    std::shared_ptr<LoopHandle> handle() const { return handle_; }

private:
    void shutdown() override { handle_->close(); }
    std::shared_ptr<LoopHandle> handle_;
};

}  // namespace

std::shared_ptr<LoopHandle> LoopHandle::of(const Executor& executor) {
    // The first call for a context creates the service; later calls find the same one.
    return boost::asio::use_service<LoopHandleService>(executor.context()).handle();
}

bool LoopHandle::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Posting under the lock keeps the close from slipping in after the check; post never runs
    // `fn` inline.
    boost::asio::post(executor_, std::move(fn));
    return true;
}

bool LoopHandle::alive() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

void LoopHandle::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The mutex is not recursive, so a release must not call back into this handle.
    for (auto& [key, release] : bound_) release();
    bound_.clear();
}

void LoopHandle::bind(const void* key, std::function<void()> release) {
    std::lock_guard lock(mutex_);
    // Binding a key again replaces its release without calling the old one.
    if (!closed_) bound_[key] = std::move(release);
}

void LoopHandle::unbind(const void* key) {
    std::lock_guard lock(mutex_);
    auto it = bound_.find(key);
    if (it == bound_.end()) return;
    it->second();
    bound_.erase(it);
}

}  // namespace corvane::detail
