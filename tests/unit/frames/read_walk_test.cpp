// Gathering reads: which steps of a table run for a name list, in which order,
// and what a failing step leaves behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/frames/read_walk.hpp"
#include "support/run_awaitable.hpp"

namespace {

using vrk::Result;
using vrk::VRKError;
using vrk::modules::frames::ReadStep;
using vrk::modules::frames::read_selected;
using Filter = std::optional<std::vector<std::string>>;

struct Gathered {
    std::vector<std::string> parts;  // the steps that ran, in order
};

// The steps record themselves; "fails" ends the walk.
thread_local std::vector<std::string> g_calls;

template <const char* Name, bool Fails = false>
boost::asio::awaitable<Result<void>> step(const std::string& target, const std::string& reader_id, Gathered& into) {
    g_calls.push_back(std::string(Name) + "@" + target + "/" + reader_id);
    if (Fails) co_return VRKError::SandboxConnectionError;
    into.parts.push_back(Name);
    co_return Result<void>{};
}

constexpr char kA[] = "a";
constexpr char kB[] = "b";
constexpr char kC[] = "c";

constexpr ReadStep<Gathered> kSteps[] = {
    {{"a"}, &step<kA>},
    {{"b", "bee"}, &step<kB>},
    {{"c"}, &step<kC>},
};
constexpr ReadStep<Gathered> kFailingB[] = {
    {{"a"}, &step<kA>},
    {{"b"}, &step<kB, true>},
    {{"c"}, &step<kC>},
};

std::optional<Result<Gathered>> walk(std::span<const ReadStep<Gathered>> steps, Filter filter) {
    g_calls.clear();
    auto run = [](std::span<const ReadStep<Gathered>> s,
                  Filter f) -> boost::asio::awaitable<std::optional<Result<Gathered>>> {
        co_return co_await read_selected<Gathered>(s, "t", "r", std::move(f));
    };
    return vrk::test::run_awaitable(run(steps, std::move(filter)));
}

TEST(ReadWalk, RunsTheNamedStepsOnceEachInTableOrder) {
    const struct {
        Filter filter;
        std::vector<std::string> parts;
    } cases[] = {
        {std::nullopt, {"a", "b", "c"}},
        {Filter{{"c", "a"}}, {"a", "c"}},
        {Filter{{"bee", "b", "b", "c"}}, {"b", "c"}},
        {Filter{std::vector<std::string>{}}, {}},
        {Filter{{"", "A", " a", "a,c", "ab"}}, {}},  // exact names only; an empty name selects nothing
    };
    for (const auto& c : cases) {
        const auto r = walk(kSteps, c.filter);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->parts, c.parts);
        // Every step that runs gets the same target and reader.
        std::vector<std::string> expected;
        for (const auto& p : c.parts) expected.push_back(p + "@t/r");
        EXPECT_EQ(g_calls, expected);
    }
}

TEST(ReadWalk, TheFirstFailureIsTheResultAndStopsTheWalk) {
    const auto r = walk(kFailingB, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), VRKError::SandboxConnectionError);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a@t/r", "b@t/r"}));

    const auto skipped = walk(kFailingB, Filter{{"c", "a"}});
    ASSERT_TRUE(skipped && *skipped);
    EXPECT_EQ((*skipped)->parts, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
