#include "sys/bounded_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vrk::sys::BoundedRun;
using vrk::sys::BoundedRunSpec;
using vrk::sys::run_bounded;
using vrk::sys::RunEnd;

// A run of the shell's `script` (the shell stands in for a program), within `bound`.
BoundedRunSpec shell(const std::string& script, std::chrono::milliseconds bound = 20s) {
    BoundedRunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.variables = {"PATH=/usr/bin:/bin"};
    spec.read_output = true;
    spec.most_output = 1 << 20;
    spec.deadline = std::chrono::steady_clock::now() + bound;
    return spec;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The state letter of process `pid` ('?' when it is gone).
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return '?';
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(BoundedRun, ReadsTheOutputOfAProgramFedItsInput) {
    auto spec = shell("cat; echo done");
    const std::string input(300 * 1024, 'x');  // more than a pipe holds at once
    spec.input = input;
    const BoundedRun ran = run_bounded(spec);
    EXPECT_EQ(ran.end, RunEnd::exited);
    EXPECT_TRUE(ran.succeeded());
    EXPECT_EQ(ran.output, input + "done\n");
}

TEST(BoundedRun, TellsTheEndOfAProgram) {
    const struct {
        const char* script;
        bool succeeded;
    } cases[] = {{"exit 0", true}, {"exit 3", false}, {"kill -9 $$", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const BoundedRun ran = run_bounded(shell(c.script));
        EXPECT_EQ(ran.end, RunEnd::exited);
        EXPECT_EQ(ran.succeeded(), c.succeeded);
    }
    BoundedRunSpec missing = shell("");
    missing.program = "/nonexistent/program";
    EXPECT_EQ(run_bounded(missing).end, RunEnd::not_started);
    EXPECT_FALSE(run_bounded(missing).succeeded());
}

TEST(BoundedRun, MoreOutputThanTheMostIsNotKept) {
    auto spec = shell("head -c 5000 /dev/zero");
    spec.most_output = 4096;
    const BoundedRun ran = run_bounded(spec);
    EXPECT_TRUE(ran.output_too_long);
    EXPECT_TRUE(ran.output.empty());
    spec = shell("head -c 4096 /dev/zero");
    spec.most_output = 4096;
    EXPECT_EQ(run_bounded(spec).output.size(), 4096u) << "exactly the most is read";
}

// A program that does not end in time is killed with everything it started
// in its session, and collected: no child of ours is left.
TEST(BoundedRun, PastTheDeadlineItsSessionIsKilledAndCollected) {
    const vrk::test::TempDir folder;
    const auto pid_file = folder.path() / "sleeper";
    auto spec = shell("sleep 300 & echo $! > " + pid_file.string() + "; echo partial; wait", 300ms);
    const BoundedRun ran = run_bounded(spec);
    EXPECT_EQ(ran.end, RunEnd::out_of_time);
    EXPECT_TRUE(ran.output.empty()) << "the output of a run cut off is dropped";
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left to collect";
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    ASSERT_GT(sleeper, 0);
    // Killed with its session (the sleeper is no child of ours: init collects it).
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        gone = !alive(sleeper) || state_of(sleeper) == 'Z';
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "what the program started outlived the run";
}

// The program gets the variables given and no others, the handed descriptor
// as 3 and nothing beyond it, whatever this process has open.
TEST(BoundedRun, TheProgramGetsOnlyWhatItIsGiven) {
    ::setenv("VRK_SECRET_SETTING", "not for children", 1);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inheritable, as a careless descriptor is
    auto spec = shell("env | sort; ls /proc/self/fd | sort -n | tr '\\n' ' '");
    spec.variables = {"PATH=/usr/bin:/bin", "ONLY=this"};
    spec.handed = pair[0];
    const BoundedRun ran = run_bounded(spec);
    ::unsetenv("VRK_SECRET_SETTING");
    EXPECT_TRUE(ran.succeeded());
    EXPECT_EQ(ran.output.find("VRK_SECRET_SETTING"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("ONLY=this\n"), std::string::npos) << ran.output;
    // ls itself opens the folder it lists: one more descriptor, after 3.
    EXPECT_TRUE(ran.output.ends_with("\n0 1 2 3 4 ")) << ran.output;
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
