#include "core/loop_lifetime.hpp"

#include <vector>

namespace vrk::core {

namespace {

// Ends the lifetime when its loop shuts down (before the loop's queue goes).
class LifetimeService final : public boost::asio::execution_context::service {
public:
    using key_type = LifetimeService;
    static inline boost::asio::execution_context::id id;

    explicit LifetimeService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), lifetime(std::make_shared<LoopLifetime>()) {}

    void shutdown() override { lifetime->end(); }

    const std::shared_ptr<LoopLifetime> lifetime;
};

}  // namespace

std::shared_ptr<LoopLifetime> LoopLifetime::of_context(boost::asio::execution_context& context) {
    return boost::asio::use_service<LifetimeService>(context).lifetime;
}

void LoopLifetime::end() {
    std::lock_guard lock(mutex_);
    alive_ = false;
}

void LoopLifetime::abandon(void* kept) {
    // Reachable for the rest of the process: nothing of it is touched again.
    static std::mutex mutex;
    static auto* abandoned = new std::vector<void*>();
    std::lock_guard lock(mutex);
    abandoned->push_back(kept);
}

}  // namespace vrk::core
