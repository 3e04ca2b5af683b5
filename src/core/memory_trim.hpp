// Hands freed memory back to the system after a burst of work. The allocator
// keeps what a burst of connections or card operations freed (spread over the
// arenas of the threads that ran them); once the burst is over, one
// malloc_trim on the blocking pool returns it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrk::core {

class BurstTrim {
public:
    // Trims once at least `after` pieces of work ended since the last trim.
    explicit BurstTrim(std::uint64_t after) : after_(after) {}

    // Marks one piece of work as running while alive.
    class Work {
    public:
        explicit Work(BurstTrim& owner) : owner_(owner) { owner_.running_.fetch_add(1); }
        ~Work() {
            owner_.ended_.fetch_add(1);
            owner_.running_.fetch_sub(1);
        }
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

    private:
        BurstTrim& owner_;
    };

    // When nothing runs and enough work ended since the last trim, posts one
    // malloc_trim to the blocking pool and answers true.
    bool trim_if_quiet();

private:
    const std::uint64_t after_;
    std::atomic<std::uint64_t> running_{0};
    std::atomic<std::uint64_t> ended_{0};
    std::atomic<std::uint64_t> ended_at_last_trim_{0};
};

}  // namespace vrk::core
