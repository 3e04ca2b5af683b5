/*
 * Tests the sandbox info call and the watchdog that repeats it, against an in-process gRPC server
 * or a port where nothing listens. The watchdog tests pass in a SandboxRestart whose callbacks
 * count or record the steps, and whose start callback stops the io_context, which ends the test's
 * loop. Tests that check log output write to a folder of their own and close the log before
 * reading it back.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "grpc/grpc_test_server.hpp"
#include "grpc/grpc_test_util.hpp"
#include "modules/mod_grpc/grpc_client.hpp"

namespace vrk::modules::mod_grpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vrk::modules::mod_grpc::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Names a local port on which the test starts no server, so that connecting to it is refused.
std::string closed_target() { return "http://127.0.0.1:" + std::to_string(vrk::test::unused_port()); }

// VRK_TEST_TMP takes precedence over the system's temporary folder, and the random suffix keeps
// runs apart. The caller has to remove the folder.
fs::path temp_folder() {
    const char* base = std::getenv("VRK_TEST_TMP");
    std::random_device random;
    fs::path folder = fs::path(base ? base : fs::temp_directory_path().string()) /
                      ("grpc-client-test-" + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

// Separates three outcomes: no connection gives SandboxConnectionError, a connection whose call
// fails gives ReaderError, and a decodable reply is a success.
TEST(GrpcSandboxInfoTest, ResultFollowsConnectionAndCall) {
    const Result<void> refused = run(get_sandbox_info(closed_target()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VRKError::SandboxConnectionError);

    struct Case {
        const char* what;
        Answer answer;
        // Empty means that the call is expected to succeed.
        std::optional<VRKError> error;
    };
    // The second case carries error code 136 inside the reply and still succeeds, because the
    // check asks whether the service answers and not what it reports. The "no message" case ends
    // with status OK but without a payload, which counts as a failed call.
    const Case cases[] = {
        {"full info", reply_bytes(str(1, "amd64") + str(2, "linux") + str(4, "2.0")),
         std::nullopt},
        {"error present, texts absent", reply_bytes(ld(5, boolean(1, false) + int32(2, 136))),
         std::nullopt},
        {"error status", Answer{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), std::nullopt},
         VRKError::ReaderError},
        {"no message", Answer{grpc::Status::OK, std::nullopt}, VRKError::ReaderError},
        {"undecodable", reply_bytes(str(3, "\xff")), VRKError::ReaderError},
    };
    for (const Case& c : cases) {
        // Starting from "unset" shows that the handler really ran, since the expected request is
        // itself empty. Both strings are declared before the server, so they outlive the handler
        // that refers to them.
        std::string method, request = "unset";
        GrpcTestServer server([&](const std::string& m, const std::string& r) {
            method = m;
            request = r;
            return c.answer;
        });
        const Result<void> result = run(get_sandbox_info(server.target()));
        EXPECT_EQ(method, "/info.G_Info_Service/getInfo") << c.what;
        EXPECT_EQ(request, "") << c.what;
        if (!c.error) {
            EXPECT_TRUE(result) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        }
    }
}

TEST(GrpcSandboxInfoTest, HungServiceIsAFailedCall) {
    GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
    // The server accepts the call but parks it without an answer, so run() can return only because
    // the client gives up by itself. The connection did succeed, hence ReaderError and not
    // SandboxConnectionError.
    server.hold();
    const Result<void> result = run(get_sandbox_info(server.target()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), VRKError::ReaderError);
    server.release();
}

TEST(GrpcSandboxWatchdogTest, TicksStayOnTheFirstScheduleAndSkipMissedOnes) {
    const Clock::time_point t0{};
    const auto period = seconds(3);
    struct Case {
        Clock::duration due, fired, next;
    };
    // The next tick is the first point of the original schedule strictly after the firing time.
    // With ticks at 3, 6 and 9, a pass due at 3 that fires at 7 is followed by 9, and so is one
    // that fires at exactly 6. Missed ticks are not made up.
    const Case cases[] = {
        {seconds(0), seconds(0), seconds(3)},                 // on time
        {seconds(3), seconds(3) + milliseconds(5), seconds(6)},  // slightly late
        {seconds(3), seconds(7), seconds(9)},                 // a long pass: one late tick
        {seconds(3), seconds(6), seconds(9)},                 // late by exactly one period
        {seconds(3), seconds(17), seconds(18)},               // many ticks missed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::next_tick(t0 + c.due, t0 + c.fired, period), t0 + c.next)
            << "fired at " << std::chrono::duration_cast<milliseconds>(c.fired).count();
    }
}

TEST(GrpcSandboxWatchdogTest, StartupCheckLogsAndHandsOverToTheWatchdog) {
    const fs::path folder = temp_folder();
    log::set_filter("none,vrk_api=debug");
    log::init_daily_file(folder, "grpc-test");

    asio::io_context loop;
    int restarts = 0;
    // The callback stops the loop so that the watchdog cannot tick again, and the zero pause keeps
    // the restart from delaying the test.
    SandboxRestart restart{[&] {
                               ++restarts;
                               loop.stop();
                           },
                           milliseconds(0)};
    asio::co_spawn(loop, start_cron_sandbox(closed_target(), 3, restart), asio::detached);
    // The guard turns a watchdog that never restarts into a failed expectation after thirty
    // seconds instead of a hanging test. Running in slices of 100 ms lets the loop look at the
    // clock in between.
    const auto guard_stop = Clock::now() + seconds(30);
    while (!loop.stopped() && Clock::now() < guard_stop) loop.run_for(milliseconds(100));
    EXPECT_EQ(restarts, 1) << "the watchdog's first tick comes at once and restarts";

    // The log must be flushed and shut down before the files are read, or the last lines could be
    // missing. The default filter is put back because the setting would otherwise carry over into
    // later tests.
    log::flush();
    log::shutdown();
    log::set_filter(log::kDefaultFilter);
    std::string text;
    // Reads whatever files the folder holds, so the test does not depend on how the daily log file
    // is named.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    EXPECT_NE(text.find(" DEBUG start_cron_sandbox{seconds=3}: "
                        "vrk_api::modules::mod_grpc::grpc_client: grpc::check"),
              std::string::npos)
        << text;
    fs::remove_all(folder);
}

TEST(GrpcSandboxWatchdogTest, RestartsOnlyWhenTheServiceStopsAnswering) {
    // Atomic because the handler runs on a gRPC thread and not on the one that drives the loop.
    std::atomic<int> answered{0};
    GrpcTestServer server([&](const std::string&, const std::string&) {
        // The old value is compared, so only the first call gets a reply and later ones fail with
        // UNAVAILABLE.
        if (answered++ == 0) return reply_bytes(str(1, "amd64"));
        return Answer{grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), std::nullopt};
    });
    asio::io_context loop;
    int restarts = 0;
    SandboxRestart restart{[&] {
                               ++restarts;
                               loop.stop();
                           },
                           milliseconds(0)};
    asio::co_spawn(loop, sandbox_watchdog(server.target(), 1, restart), asio::detached);
    const auto guard_stop = Clock::now() + seconds(30);
    while (!loop.stopped() && Clock::now() < guard_stop) loop.run_for(milliseconds(100));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(server.calls(), 2u) << "one good pass, then one failed pass";
}

}  // namespace
}  // namespace vrk::modules::mod_grpc

namespace vrk::modules::mod_grpc {
namespace {

// co_spawn-able end step that records when it ran.
asio::awaitable<std::optional<std::pair<std::uint32_t, std::string>>> recorded_end(
    std::vector<std::string>* steps, std::optional<std::pair<std::uint32_t, std::string>> answer) {
    // An asio awaitable starts suspended, so this step is recorded when the watchdog awaits the
    // result and not when end_sandbox creates it. The vector is passed by pointer and has to
    // outlive the loop.
    steps->push_back("end");
    co_return answer;
}

// A silent service holds its port: the process we started is ended before the
// new one starts, and both steps are logged. One that had ended by itself is
// said to have ended, never to be ended.
TEST(GrpcSandboxWatchdogTest, EndsTheOldProcessBeforeStartingANewOne) {
    const std::string ending = "card-access service does not answer: ending the process this program started";
    const std::string had_ended = "card-access service does not answer: the process this program started has ended";
    const std::string none = "no card-access service process of ours is running";
    // An empty "ended" stands for having had no process to end. Lines in "logged" must appear in
    // the log and those in "absent" must not.
    const struct {
        const char* name;
        bool ended_by_itself;
        std::optional<std::pair<std::uint32_t, std::string>> ended;
        std::vector<std::string> logged;
        std::vector<std::string> absent;
    } cases[] = {
        {"ours was running", false, std::make_pair(4242u, std::string("SIGKILL")),
         {ending, "card-access service process ended pid=4242 how=\"SIGKILL\""}, {had_ended}},
        {"none of ours was running", false, std::nullopt, {ending, none}, {had_ended}},
        {"ours had ended by itself", true, std::nullopt, {had_ended}, {ending, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case logs to its own folder, otherwise lines from an earlier case would break the
        // checks for absent ones.
        const fs::path folder = temp_folder();
        log::set_filter("none,vrk_api=info");
        log::init_daily_file(folder, "grpc-test");

        asio::io_context loop;
        std::vector<std::string> steps;
        SandboxRestart restart;
        restart.start_sandbox = [&] {
            steps.push_back("start");
            loop.stop();
        };
        restart.pause = milliseconds(0);
        const auto answer = c.ended;
        restart.end_sandbox = [&steps, answer] { return recorded_end(&steps, answer); };
        // When this is true the end step still runs, as the expected steps show, but its empty
        // answer must not be logged as "no process of ours is running".
        restart.ended_by_itself = [ended = c.ended_by_itself] { return ended; };
        asio::co_spawn(loop, sandbox_watchdog(closed_target(), 1, restart), asio::detached);
        const auto guard_stop = Clock::now() + seconds(30);
        while (!loop.stopped() && Clock::now() < guard_stop) loop.run_for(milliseconds(100));
        EXPECT_EQ(steps, (std::vector<std::string>{"end", "start"}));

        log::flush();
        log::shutdown();
        log::set_filter(log::kDefaultFilter);
        std::string text;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        const std::string head = " INFO vrk_api::modules::mod_grpc::grpc_client: ";
        auto expected = c.logged;
        expected.push_back("starting a new card-access service");
        // Expected lines are searched for with their level and module in front, absent ones
        // without, so an unwanted message is found at whatever level it was written.
        for (const auto& line : expected) EXPECT_NE(text.find(head + line), std::string::npos) << line << "\n" << text;
        for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        fs::remove_all(folder);
    }
}

// A refused connection to a service that is still starting is no silence:
// the watchdog waits for the next tick, and replaces it once it no longer
// counts as starting.
TEST(GrpcSandboxWatchdogTest, LeavesAServiceInItsStartToStart) {
    asio::io_context loop;
    std::vector<std::string> steps;
    int asked = 0;
    SandboxRestart restart;
    restart.start_sandbox = [&] {
        steps.push_back("start");
        loop.stop();
    };
    restart.pause = milliseconds(0);
    restart.end_sandbox = [&steps] { return recorded_end(&steps, std::nullopt); };
    // Answers true to the first two questions and false to the third. The two early passes must
    // leave no step behind, so "end" and "start" are recorded just once.
    restart.starting = [&] { return ++asked <= 2; };
    asio::co_spawn(loop, sandbox_watchdog(closed_target(), 1, restart), asio::detached);
    const auto guard_stop = Clock::now() + seconds(30);
    while (!loop.stopped() && Clock::now() < guard_stop) loop.run_for(milliseconds(100));
    EXPECT_EQ(steps, (std::vector<std::string>{"end", "start"}));
    EXPECT_EQ(asked, 3) << "two passes left it to start, the third replaced it";
}

}  // namespace
}  // namespace vrk::modules::mod_grpc
