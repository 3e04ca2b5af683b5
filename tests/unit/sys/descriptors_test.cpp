/*
 * Checks the descriptor counts, the budget and the raising of the limit against the real limits of
 * this process. The fixture remembers the limits; a test lowers the soft one and opens /dev/null
 * until the wanted number of descriptors is left, then compares the answers with that number.
 * Limit and descriptors are shared by the whole process, so both are restored after each test.
 */
#include "core/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vrk::core;

// Lowers this process's soft descriptor limit for one test and holds
// descriptors; both are given back at the end.
class LowLimit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void set_soft_limit(std::size_t limit) {
        // Only the soft limit changes. A lowered hard limit could not be raised again without
        // privileges.
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    // Holds descriptors until `free` are left.
    void leave_free(std::size_t free) {
        // Only ever opens, so within one test the numbers asked for have to fall, as they do in
        // the table below.
        while (free_descriptors() > free) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            held_.push_back(fd);
        }
    }
    rlimit saved_{};
    std::vector<int> held_;
};

// The highest descriptor number open; a limit above it makes the count exact.
int highest_descriptor() {
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

TEST_F(LowLimit, CountsAndChecksFollowTheFreeDescriptors) {
    // Numbers start at 0, so a highest descriptor of 9 needs a limit of 10; the 100 on top are
    // free. Gaps in the numbering can leave more than that, hence the check for at least 100.
    const std::size_t limit = std::max(open_descriptors(), static_cast<std::size_t>(highest_descriptor()) + 1) + 100;
    set_soft_limit(limit);
    EXPECT_EQ(descriptor_limit(), limit);
    EXPECT_GE(free_descriptors(), 100u);

    // Each threshold is met from both sides. With a reserve of 10, taking one of 11 leaves 10 and
    // is allowed, while taking one of 10 would leave 9.
    const struct {
        std::size_t free;
        bool channel;           // kChannelDescriptors can be had
        bool room_for_one_more;  // with a reserve of 10
    } cases[] = {
        {100, true, true},
        {kChannelDescriptors, true, true},
        {kChannelDescriptors - 1, false, true},
        {11, false, true},
        {10, false, false},
        {0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        leave_free(c.free);
        ASSERT_EQ(free_descriptors(), c.free);
        EXPECT_EQ(descriptors_available(), c.channel);
        EXPECT_EQ(free_descriptors(), c.free) << "the check gives back what it took";
        DescriptorBudget budget(10);
        EXPECT_EQ(budget.room_for_one(), c.room_for_one_more);
    }
}

// The budget's estimate counts every accepted connection and never lets the
// free descriptors fall under the reserve.
TEST_F(LowLimit, TheBudgetStopsAtTheReserve) {
    set_soft_limit(std::max(open_descriptors(), static_cast<std::size_t>(highest_descriptor()) + 1) + 200);
    DescriptorBudget budget(20);
    int accepted = 0;
    while (budget.room_for_one()) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        budget.accepted();
        // Ends the loop with a failure should the budget never refuse.
        ASSERT_LT(++accepted, 1000);
    }
    EXPECT_EQ(free_descriptors(), 20u);
    ::close(held_.back());
    // Removed from the list as well, or TearDown would close the same number a second time.
    held_.pop_back();
    EXPECT_TRUE(budget.room_for_one()) << "room again once one is given back";
}

TEST_F(LowLimit, RaisingTakesTheSoftLimitToTheHardOne) {
    // Puts the soft limit below the hard one, so there is something to raise; an unlimited hard
    // limit cannot be halved sensibly, so a fixed number serves there.
    set_soft_limit(saved_.rlim_max == RLIM_INFINITY ? 4096 : saved_.rlim_max / 2);
    const auto limits = raise_descriptor_limit();
    EXPECT_LT(limits.before, limits.after);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    // The two calls may run in either order: with the limit already at its top, both give the same
    // before and after.
    EXPECT_EQ(raise_descriptor_limit().before, raise_descriptor_limit().after) << "nothing left to raise";
}

}  // namespace
