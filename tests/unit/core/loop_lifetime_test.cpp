// Results of work done on other threads reach their loop only while it lives.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>

#include "core/loop_lifetime.hpp"

namespace {

TEST(LoopLifetime, PostsWhileTheLoopLivesAndKeepsTheHandlerAfter) {
    int ran = 0;
    // An abandoned handler is neither run nor destroyed: its guard stays alive.
    struct Handler {
        int* ran;
        std::shared_ptr<int> guard = std::make_shared<int>(0);
        void operator()(int value) { *ran += value; }
    };
    std::shared_ptr<vrk::core::LoopLifetime> lifetime;
    std::optional<boost::asio::io_context> loop(std::in_place);
    auto executor = loop->get_executor();
    lifetime = vrk::core::LoopLifetime::of(executor);
    EXPECT_EQ(lifetime, vrk::core::LoopLifetime::of(executor));

    std::thread([&] { lifetime->post_or_abandon(executor, Handler{&ran}, 2); }).join();
    loop->run();
    EXPECT_EQ(ran, 2);

    Handler kept{&ran};
    std::weak_ptr<int> kept_alive = kept.guard;
    loop.reset();  // the program stops: the loop goes first
    std::thread([&] { lifetime->post_or_abandon(executor, std::move(kept), 5); }).join();
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(kept_alive.expired());
}

}  // namespace
