// The card-access service vrk-api starts lives no longer than vrk-api, and a
// service that is alive but no longer answers is replaced.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_with_simulator.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::wait_until;

const json kScenario = {{"readers", json::array()}};

// A process is gone once it has no /proc entry or is a zombie: a zombie runs
// nothing and holds no port (who reaps an orphan is not ours to decide).
bool process_gone(int pid) {
    const std::string stat = vrk::test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return !fs::exists("/proc/" + std::to_string(pid));
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The simulator's pid once it listens.
int serving_simulator(ApiInstance& api) {
    int pid = 0;
    wait_until([&] {
        const auto r = api.sim_record();
        if (!r.is_object() || !r.value("listening", false) || !r.contains("pid")) return false;
        pid = r["pid"].get<int>();
        return true;
    }, 60s);
    return pid;
}

TEST(CardAccessLifetime, TheServiceEndsWithVrkApi) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {
        {"stopped with SIGTERM", SIGTERM},
        {"killed with SIGKILL", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiInstance api({.scenario = kScenario});
        ASSERT_NE(api.port(), 0) << api.output();
        const int simulator = serving_simulator(api);
        ASSERT_NE(simulator, 0) << api.sim_record().dump();
        // vrk-api alone, not its process group.
        ASSERT_TRUE(api.process().send_signal(c.signal));
        EXPECT_TRUE(wait_until([&] { return process_gone(simulator); }, 15s))
            << "the card-access service " << simulator << " outlived vrk-api\n"
            << api.output();
        EXPECT_TRUE(wait_until([&] { return api.process().has_exited(); }, 15s));
    }
}

TEST(CardAccessLifetime, ASilentServiceIsEndedAndReplaced) {
    ApiInstance api({.scenario = kScenario});
    ASSERT_NE(api.port(), 0) << api.output();
    const int first = serving_simulator(api);
    ASSERT_NE(first, 0) << api.sim_record().dump();
    const auto before = api.get("/v3/readers");
    ASSERT_EQ(before.status, 200) << before.body << "\n" << api.output();

    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    int second = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            const auto r = api.sim_record();
            if (!r.is_object() || !r.contains("pid") || r["pid"].get<int>() == first || !r.value("listening", false))
                return false;
            second = r["pid"].get<int>();
            return true;
        },
        // A sanitizer build starts the new service more slowly.
        vrk::test::sanitizers::kEnabled ? 30s : 15s))
        << api.sim_record().dump() << "\n"
        << api.output();
    if (second == 0) ::kill(first, SIGKILL);
    ASSERT_NE(second, 0);
    // vrk-api's own child: ended and collected, not left as a zombie.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
    // The new service, once it listens, answers the first card call: the
    // watchdog leaves a service that has not answered yet to start.
    const auto after = api.get("/v3/readers");
    EXPECT_EQ(after.status, 200) << after.body << "\n" << api.sim_record().dump() << "\n" << api.output();

    EXPECT_TRUE(api.logged("starting a new card-access service"));
    const std::string log = api.output();
    // One replacement: the new service was not ended while it started.
    EXPECT_EQ(api.sim_record().value("history", json::array()).size(), 2u) << api.sim_record().dump();
    EXPECT_NE(log.find("card-access service does not answer: ending the process this program started"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("card-access service process ended pid=" + std::to_string(first)), std::string::npos) << log;
    EXPECT_NE(log.find("starting a new card-access service"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot listen"), std::string::npos) << log;
}

// A service slow to start (a busy machine, a sanitizer build; here a
// program that waits 5 s before it becomes the simulator) is left to start:
// not ended while it cannot be reached yet, and it answers once it listens.
TEST(CardAccessLifetime, AServiceSlowToStartIsLeftToStart) {
    const vrk::test::TempDir dir;
    const fs::path program = fs::absolute(dir.path()) / "slow-start.sh";
    vrk::test::write_text(program, "#!/bin/sh\nsleep 5\nexec '" +
                                       (vrk::test::simulator_folder() / "vrk-sandbox-service").string() + "' \"$@\"\n");
    fs::permissions(program, fs::perms(0755));
    ApiInstance api({.scenario = kScenario, .args = {"-A", program.string()}});
    ASSERT_NE(api.port(), 0) << api.output();
    const int pid = serving_simulator(api);
    ASSERT_NE(pid, 0) << api.sim_record().dump() << "\n" << api.output();
    const auto readers = api.get("/v3/readers");
    EXPECT_EQ(readers.status, 200) << readers.body << "\n" << api.output();
    EXPECT_EQ(api.sim_record().value("history", json::array()).size(), 1u) << api.sim_record().dump();
    const std::string log = api.output();
    EXPECT_EQ(log.find("ending the process this program started"), std::string::npos) << log;
    EXPECT_EQ(log.find("starting a new card-access service"), std::string::npos) << log;
}

}  // namespace
