/*
 * Checks how child processes are described, started, found, watched and ended. The argument
 * builders are tested as plain functions. The spawning tests run a small recorder script through
 * the real start functions, wait for its "done" file and compare what it recorded with what was
 * asked for. They share a fixture that puts an environment variable, an open descriptor and an
 * ignored signal into this process, so that the recorder can show which of them crossed over.
 * Owned children are tested further: how they end, what becomes of their standard error, and that
 * they do not outlive their parent.
 */
#include "sys/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "sys/child_process_async.hpp"
#include "sys/process_table.hpp"

namespace fs = std::filesystem;
using namespace vrk::sys;
using vrk::test::read_text;
using vrk::test::TempDir;
using vrk::test::write_text;

namespace {

// A stand-in program: records its arguments (one a line), its working folder,
// its argv[0], its pid, one inherited variable, whether descriptor 50 of the
// parent reached it and the signals it ignores, all into its working folder,
// then marks "done".
constexpr const char* kRecorder = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > args.tmp
pwd -P > cwd.tmp
printf '%s' "$0" > argv0.tmp
printf '%s' "$$" > pid.tmp
printf '%s' "${VRK_TEST_CHILD_MARK-unset}" > env.tmp
if [ -e /proc/$$/fd/50 ]; then echo open; else echo closed; fi > fd.tmp
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > ignored.tmp
for f in args cwd argv0 pid env fd ignored; do mv "$f.tmp" "$f.rec"; done
: > done
)";

// Mode 0750: without an execute bit the start fails with permission_denied, as
// FailuresAreErrorValues shows.
void install_program(const fs::path& file, const std::string& text) {
    write_text(file, text);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Guards against waiting for ever; the test fails when the deadline passes.
template <class Pred>
bool wait_until(Pred pred) {
    // The steady clock keeps the limit unaffected by changes of the system time. The predicate is
    // tried before the clock is read, so a condition that already holds succeeds without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What kRecorder left behind, one field for each ".rec" file. The text is kept as the script wrote
// it, except that `cwd` loses its newline; `fd50` keeps its own, so it compares equal to
// "closed\n".
struct Recording {
    std::vector<std::string> args;
    std::string cwd;
    std::string argv0;
    std::string pid;
    std::string env;
    std::string fd50;
    unsigned long long ignored = 0;  // the mask of ignored signals, bit n-1 for signal n

    // Signal numbers start at 1, so signal 1 is bit 0 and signal 25 is bit 24. Passing 0 would
    // shift by a negative count.
    bool ignores(int signal) const { return (ignored >> (signal - 1)) & 1u; }
};

// The script writes each file under a ".tmp" name, renames them all and creates "done" last, so
// once "done" exists every ".rec" file is complete. Use a folder for one recording only: a "done"
// from an earlier child would end the wait at once.
Recording wait_for_recording(const fs::path& folder) {
    EXPECT_TRUE(wait_until([&] { return fs::exists(folder / "done"); })) << "the child never finished";
    Recording r;
    std::istringstream lines(read_text(folder / "args.rec"));
    // An empty argument is an empty line and is kept: "a b" and "" are recorded as "a b\n\n" and
    // read back as two entries. An argument containing a newline would come back as two.
    for (std::string line; std::getline(lines, line);) r.args.push_back(line);
    r.cwd = read_text(folder / "cwd.rec");
    if (!r.cwd.empty() && r.cwd.back() == '\n') r.cwd.pop_back();
    r.argv0 = read_text(folder / "argv0.rec");
    r.pid = read_text(folder / "pid.rec");
    r.env = read_text(folder / "env.rec");
    r.fd50 = read_text(folder / "fd.rec");
    // The kernel prints the mask in hexadecimal without a prefix, hence the explicit base 16.
    r.ignored = std::stoull(read_text(folder / "ignored.rec"), nullptr, 16);
    return r;
}

// State letter of a process ('Z' for a zombie), '\0' when there is none.
char process_state(std::uint32_t pid) {
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // Searching for the last ')' copes with that: in "42 (a) b) S 1" it finds the one before " S",
    // and the state is two characters further on.
    std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    return stat[close + 2];
}

// The child's exit is collected: its /proc entry goes away (a zombie keeps it).
void expect_reaped(std::uint32_t pid) {
    // This only watches; it does not wait for the child itself. The entry therefore has to go
    // through the collecting done by the code that started the child.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }))
        << "child " << pid << " was not reaped (state " << process_state(pid) << ")";
}

// co_spawn needs a result it can default-construct.
boost::asio::awaitable<std::optional<vrk::Result<std::uint32_t, SysError>>> start_async(RegistryStartParams p) {
    // The parameters are taken by value so that they live in the coroutine's frame, whatever the
    // caller does with its own copy.
    co_return co_await start_registry_async(std::move(p));
}

// Gives this process three things a child could inherit: a variable that must reach it, and
// descriptor 50 and an ignored SIGXFSZ that must not. kRecorder reports on each of them, so the
// names and the number 50 here have to match the script.
class ChildProcessSpawn : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VRK_TEST_CHILD_MARK", "inherited", 1);
        // A descriptor without close-on-exec that must not reach the child.
        const int fd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        // dup2 does not carry the close-on-exec flag over, so 50 would survive an exec unless the
        // spawning code closes it.
        ASSERT_EQ(::dup2(fd, 50), 50);
        ::close(fd);
        // As the programs do at start-up; their children get the default back.
        vrk::core::ignore_file_size_signal();
    }
    // All three are state of the whole process and would otherwise leak into the tests that run
    // after this one.
    void TearDown() override {
        ::signal(SIGXFSZ, SIG_DFL);
        ::close(50);
        ::unsetenv("VRK_TEST_CHILD_MARK");
    }
    // The framework builds a new fixture for each test, so a "done" file of one test is never seen
    // by another.
    TempDir dir_;
};

}  // namespace

TEST(ChildProcessArguments, SandboxNormalMode) {
    // Without a mock scenario the log path is just ".", and neither the user folder nor the root
    // folder appears among the arguments.
    SandboxStartParams p{std::nullopt, "vrk-sandbox-service", "localhost", "50051", "/home/u/.vrk", "/opt/vrk"};
    EXPECT_EQ(sandbox_arguments(p),
              (std::vector<std::string>{"grpc.server_address=localhost", "grpc.port=50051", "grpc.log.file.path=."}));
}

TEST(ChildProcessArguments, SandboxMockModeQuotesAsGiven) {
    SandboxStartParams p{"/tmp/mock scenario.json", "vrk-sandbox-service", "127.0.0.1", "4", "/home/u/.vrk", "/opt"};
    const auto args = sandbox_arguments(p);
    // Fatal, because the lines below index up to args[5].
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "grpc.server_address=127.0.0.1");
    EXPECT_EQ(args[1], "grpc.port=4");
    // The backslashes and quotes are expected as literal characters inside the argument. The same
    // goes for the last argument, which repeats the scenario path in quotes and ends in a
    // backslash, after the bare form in args[4].
    EXPECT_EQ(args[2], R"(grpc.log.file.path=\""/home/u/.vrk"\")");
    EXPECT_EQ(args[3], "grpc.mock=true");
    EXPECT_EQ(args[4], "grpc.mock.file.path=/tmp/mock scenario.json");
    EXPECT_EQ(args[5], R"(grpc.mock.file.path="/tmp/mock scenario.json"\)");
}

TEST(ChildProcessArguments, RegistryTable) {
    // The set of origins is shared by the whole process and another test adds to it, so the
    // expected value is computed here rather than written out. With nothing to encode it is the
    // empty string.
    const std::string cors = vrk::commons::utils::cors_encode().value_or("");
    RegistryStartParams base;
    base.bin_name = "vrk-reg";
    base.port = "51883";
    base.server_address = "localhost";
    base.env = "prod";
    base.log_filter = "none,vrk_api=info";
    base.workers = 3;
    base.root_folder = "/opt/reg";
    base.user_folder = "/home/u/.vrk";
    // This part comes first in every case, in this order, and the switches follow it. The root
    // folder is set in `base` but is not passed as an argument.
    const std::vector<std::string> head{"-U",     "/home/u/.vrk", "-s",    "localhost", "-p",
                                        "51883",  "--workers",    "3",     "--cors",    cors,
                                        "--env",  "prod",         "--log", "none,vrk_api=info"};
    // Works on a copy of `head`, so each case starts from the same beginning.
    auto with = [&](std::vector<std::string> tail) {
        auto all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };

    struct Case {
        const char* what;
        RegistryStartParams params;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"plain", base, head});
    {
        auto p = base;
        // The order is part of the expectation: "-f" for the file logger and "-q" for the console
        // logger come before "--http" and "--optional.consent".
        p.file_logger = p.console_logger = p.http = p.optional_consent = true;
        cases.push_back({"switches", p, with({"-f", "-q", "--http", "--optional.consent"})});
    }
    {
        auto p = base;
        p.jwt = p.ds_reg = true;  // no DS address: neither switch
        p.console_logger = true;
        cases.push_back({"jwt without DS", p, with({"-q"})});
    }
    {
        auto p = base;
        p.ds_server_address = "https://ds.example";
        p.jwt = p.ds_reg = true;
        // Same two flags as in the case above, but now with a DS address: the address comes first
        // and both switches appear after it.
        cases.push_back({"online", p, with({"--ds.server_address", "https://ds.example", "--enable.jwt", "--ds.reg"})});
    }
    {
        auto p = base;
        p.ds_server_address = "https://ds.example";
        cases.push_back({"online plain", p, with({"--ds.server_address", "https://ds.example"})});
    }
    for (const auto& c : cases) EXPECT_EQ(registry_arguments(c.params), c.expected) << c.what;

    // The checksum switch is read at the moment of the call.
    vrk::commons::utils::set_response_checksum(true);
    auto p = base;
    p.http = true;
    p.ds_server_address = "h";
    // "--response.checksum" belongs between "--http" and the DS address, although no field of the
    // parameters asks for it.
    EXPECT_EQ(registry_arguments(p), with({"--http", "--response.checksum", "--ds.server_address", "h"}));
    // The setting is global; left on, it could change the arguments other tests in this process
    // expect.
    vrk::commons::utils::set_response_checksum(false);
}

TEST(ChildProcessArguments, RegistryCorsValueIsAlwaysOneArgument) {
    RegistryStartParams p;
    p.env = "dev";
    auto cors_value = [&] {
        const auto args = registry_arguments(p);
        // The bound keeps both args[i + 1] and args[i + 2] inside the vector. Finding "--env" two
        // places on proves that an empty value is still passed: were it dropped, "--env" would sit
        // at i + 1 and be taken for the value.
        for (std::size_t i = 0; i + 2 < args.size(); ++i)
            if (args[i] == "--cors") {
                EXPECT_EQ(args[i + 2], "--env");
                return args[i + 1];
            }
        ADD_FAILURE() << "no --cors";
        return std::string();
    };
    // The empty case can be checked only while no origin has been added in this process, which
    // depends on what ran before.
    if (!vrk::commons::utils::cors_encode()) {
        EXPECT_EQ(cors_value(), "");
    }
    vrk::commons::utils::insert_into_cors_set("https://shop.example");
    const auto encoded = cors_value();
    EXPECT_EQ(encoded, vrk::commons::utils::cors_encode().value());
    // A round trip rather than a comparison with fixed text, and a lookup of one origin, because
    // the set may hold others too.
    const auto decoded = vrk::commons::utils::cors_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->count("https://shop.example"), 1u);
}

TEST_F(ChildProcessSpawn, SandboxGetsItsArgumentsFolderAndEnvironment) {
    const fs::path root = dir_ / "root";
    // The space shows that the path reaches the program as one argument, with no shell splitting
    // it.
    const fs::path user = dir_ / "user folder";
    fs::create_directories(root);
    fs::create_directories(user);
    install_program(root / "vrk-sandbox-service", kRecorder);

    // Has to be in place before the start, since the messages checked at the end are logged by it.
    vrk::test::LogCapture capture("vrk_api=info");
    SandboxStartParams p{"/m/mock.json", "vrk-sandbox-service", "localhost", "50051", user, root};
    auto started = start_sandbox_no_logging(p);
    ASSERT_TRUE(started) << started.error().message();

    // The recorder writes into its working folder, so waiting in `user` already requires the
    // sandbox to run there and not beside its program in `root`.
    const auto rec = wait_for_recording(user);
    EXPECT_EQ(rec.args, (std::vector<std::string>{
                            "grpc.server_address=localhost", "grpc.port=50051",
                            R"(grpc.log.file.path=\"")" + user.string() + R"("\")", "grpc.mock=true",
                            "grpc.mock.file.path=/m/mock.json", R"(grpc.mock.file.path="/m/mock.json"\)"}));
    // The script uses "pwd -P", which resolves symbolic links; canonical() does the same for a
    // temporary folder reached through one.
    EXPECT_EQ(rec.cwd, fs::canonical(user).string());
    EXPECT_EQ(rec.argv0, (root / "vrk-sandbox-service").string());
    // The sandbox start returns the pid as text, whereas the registry start returns a number.
    EXPECT_EQ(rec.pid, *started);
    EXPECT_EQ(rec.env, "inherited");
    EXPECT_EQ(rec.fd50, "closed\n");
    EXPECT_FALSE(rec.ignores(SIGXFSZ));
    expect_reaped(static_cast<std::uint32_t>(std::stoul(*started)));

    const auto log = capture.text();
    EXPECT_NE(log.find("Sandbox started with pid:[" + *started + "]"), std::string::npos) << log;
    EXPECT_NE(log.find("Sandbox log files can be found in: " + user.string()), std::string::npos) << log;
}

TEST_F(ChildProcessSpawn, RegistryRunsInItsRootFolder) {
    const fs::path root = dir_ / "reg";
    fs::create_directories(root);
    install_program(root / "vrk-reg", kRecorder);
    RegistryStartParams p;
    p.bin_name = "vrk-reg";
    p.port = "51883";
    p.server_address = "localhost";
    p.env = "acc";
    p.log_filter = "info";
    p.root_folder = root;
    // This folder is never created: the registry is only told about it, and the start must succeed
    // all the same.
    p.user_folder = dir_ / "user";
    p.file_logger = true;

    auto started = start_registry(p);
    ASSERT_TRUE(started) << started.error().message();
    const auto rec = wait_for_recording(root);
    // RegistryTable pins down the contents of the list; here it only has to arrive unchanged. The
    // checks of the first and last entries guard against comparing two empty lists.
    EXPECT_EQ(rec.args, registry_arguments(p));
    EXPECT_EQ(rec.args.front(), "-U");
    EXPECT_EQ(rec.args.back(), "-f");
    EXPECT_EQ(rec.cwd, fs::canonical(root).string());
    EXPECT_EQ(rec.pid, std::to_string(*started));
    expect_reaped(*started);
}

TEST_F(ChildProcessSpawn, RegistryStartOnAnEventLoop) {
    const fs::path root = dir_ / "reg";
    fs::create_directories(root);
    install_program(root / "vrk-reg", kRecorder);
    RegistryStartParams p;
    p.bin_name = "vrk-reg";
    p.root_folder = root;
    p.env = "dev";

    // The `*` takes off the optional that start_async adds, leaving the result to be tested. `p`
    // is copied in because it is used again below.
    auto started = *vrk::test::run_awaitable(start_async(p));
    ASSERT_TRUE(started) << started.error().message();
    const auto rec = wait_for_recording(root);
    EXPECT_EQ(rec.pid, std::to_string(*started));
    expect_reaped(*started);

    p.bin_name = "absent";
    auto failed = *vrk::test::run_awaitable(start_async(p));
    ASSERT_FALSE(failed);
    // A failure on the event loop carries the same context text as one from the blocking start.
    EXPECT_EQ(failed.error().context, "Failed to start vrk-reg");
}

TEST_F(ChildProcessSpawn, LauncherRunsInItsFolder) {
    const fs::path folder = dir_ / "launch";
    fs::create_directories(folder);
    install_program(folder / "vrk-launch", kRecorder);
    auto started = restart_using_launcher(folder, "vrk-launch", "prod");
    ASSERT_TRUE(started) << started.error().message();
    const auto rec = wait_for_recording(folder);
    EXPECT_EQ(rec.args, (std::vector<std::string>{"--env", "prod", "--restart"}));
    EXPECT_EQ(rec.cwd, fs::canonical(folder).string());
    expect_reaped(*started);
}

// Were the path looked up after the change of folder, "bin/prog" would mean "work/bin/prog", which
// does not exist, and the start would fail.
TEST_F(ChildProcessSpawn, RelativeProgramPathIsResolvedBeforeTheFolderChange) {
    const fs::path bin = dir_ / "bin";
    const fs::path work = dir_ / "work";
    fs::create_directories(bin);
    fs::create_directories(work);
    install_program(bin / "prog", kRecorder);
    const fs::path saved = fs::current_path();
    fs::current_path(dir_.path());
    auto started = spawn_child("bin/prog", {"x"}, work);
    // The current folder belongs to the whole process, so it is put back before the first ASSERT,
    // which could leave the test early.
    fs::current_path(saved);
    ASSERT_TRUE(started) << started.error().message();
    const auto rec = wait_for_recording(work);
    EXPECT_EQ(rec.args, std::vector<std::string>{"x"});
    EXPECT_EQ(rec.argv0, (dir_ / "bin/prog").string());
    expect_reaped(*started);
}

TEST_F(ChildProcessSpawn, FailuresAreErrorValues) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root);
    write_text(root / "not-executable", "#!/bin/sh\n");
    // With no execute bit at all the kernel refuses the program even to root, so the case does not
    // depend on who runs the tests.
    fs::permissions(root / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    install_program(root / "vrk-sandbox-service", kRecorder);

    vrk::test::LogCapture capture("vrk_api=info");
    // In the third case the program is fine and the working folder is missing, so an error from
    // the folder change, too, has to travel back to the caller instead of being lost in the child.
    struct Case {
        std::string bin;
        fs::path user;
        std::errc error;
    } cases[] = {
        {"missing-program", root, std::errc::no_such_file_or_directory},
        {"not-executable", root, std::errc::permission_denied},
        {"vrk-sandbox-service", dir_ / "no such folder", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        auto r = start_sandbox_no_logging({std::nullopt, c.bin, "localhost", "1", c.user, root});
        ASSERT_FALSE(r) << c.bin;
        // The context names the action and is the same for all three; the error code tells them
        // apart.
        EXPECT_EQ(r.error().context, "Failed to start vrk-sandbox");
        EXPECT_EQ(r.error().error, std::make_error_code(c.error)) << c.bin;
    }

    RegistryStartParams reg;
    reg.bin_name = "missing";
    reg.root_folder = root;
    auto r = start_registry(reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "Failed to start vrk-reg");

    auto l = restart_using_launcher(root, "missing", "prod");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().context, "Failed to restart Halvane with vrk-launch");
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves open
    // what follows.
    EXPECT_EQ(l.error().message().rfind("Failed to restart Halvane with vrk-launch: No such file or directory", 0), 0u);

    const auto log = capture.text();
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find("Failed to start vrk-sandbox: "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to start vrk-reg: "), std::string::npos) << log;
}

TEST_F(ChildProcessSpawn, GetProcFindsALongNameByExactName) {
    // Far over the 15 characters of comm; this test program's own, so that
    // another copy of it running beside it is no match.
    const std::string name = "vrk-sandbox-service-with-a-long-name-" + std::to_string(::getpid());
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // A copy of a real binary is needed: a process running a script has the interpreter as its
    // executable, so it would not be running a file of this name.
    install_program(dir_ / name, read_text("/bin/sleep"));
    auto started = spawn_child(dir_ / name, {"60"}, dir_.path());
    ASSERT_TRUE(started) << started.error().message();

    const auto found = get_proc(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (ProcInfo{name, *started}));
    // Near misses, none of which may match: a suffix, another case, the 15 characters that comm
    // would keep, a trailing space and the empty name.
    for (const std::string& other : {name + ".exe", upper, name.substr(0, 15), name + " ", std::string("")})
        EXPECT_FALSE(get_proc(other).has_value()) << '"' << other << '"';

    // The program would sleep for 60 seconds, longer than expect_reaped waits, so it is killed
    // first. Only after it has been collected may the last lookup come back empty.
    ASSERT_EQ(::kill(static_cast<pid_t>(*started), SIGKILL), 0);
    expect_reaped(*started);
    EXPECT_FALSE(get_proc(name).has_value());
}

TEST(ChildProcessTable, GetProcFindsTheCallingProcessFirst) {
    const std::string own = fs::read_symlink("/proc/self/exe").filename().string();
    const auto found = get_proc(own);
    ASSERT_TRUE(found.has_value());
    // Another copy of this test program may be running under the same name; the answer must still
    // be our own pid.
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(found->name, own);
    EXPECT_EQ(process_name(static_cast<std::uint32_t>(::getpid())), own);
}

namespace {

// /bin/sh running `script`, owned by this process.
std::shared_ptr<OwnedChild> owned_shell(const std::string& script, const fs::path& folder) {
    // A failed start is reported here but gives a null pointer, so callers have to check the
    // result before using it.
    auto started = spawn_owned_child("/bin/sh", {"-c", script}, folder);
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : nullptr;
}

// co_spawn needs a result it can default-construct.
boost::asio::awaitable<std::optional<ChildEnd>> end_async(OwnedChild& child, std::chrono::milliseconds grace) {
    // The child is held by reference only; the caller keeps its shared pointer until the coroutine
    // has finished.
    co_return co_await end_child_async(child, grace);
}

}  // namespace

// An owned child gets what every child gets: its folder, the environment, no
// other descriptor of ours.
TEST_F(ChildProcessSpawn, AnOwnedChildStartsLikeAnyChild) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root);
    install_program(root / "recorder", kRecorder);
    // An argument with a space and an empty one show that the list is passed on without joining or
    // dropping entries.
    auto started = spawn_owned_child(root / "recorder", {"a b", ""}, dir_.path());
    ASSERT_TRUE(started) << started.error().message();
    const auto rec = wait_for_recording(dir_.path());
    EXPECT_EQ(rec.args, (std::vector<std::string>{"a b", ""}));
    EXPECT_EQ(rec.cwd, fs::canonical(dir_.path()).string());
    EXPECT_EQ(rec.argv0, (root / "recorder").string());
    EXPECT_EQ(rec.pid, std::to_string((*started)->pid()));
    EXPECT_EQ(rec.env, "inherited");
    EXPECT_EQ(rec.fd50, "closed\n");
    EXPECT_FALSE(rec.ignores(SIGXFSZ));
    EXPECT_TRUE((*started)->wait_ended(std::chrono::seconds(20)));
    expect_reaped((*started)->pid());
    // Once a child is collected its pid may be given to an unrelated process, so sending has to
    // refuse instead of signalling that number.
    EXPECT_FALSE((*started)->send(SIGTERM)) << "an ended child is never signalled";
}

TEST_F(ChildProcessSpawn, AnOwnedChildIsEndedTheWayItAllows) {
    using std::chrono::milliseconds;
    // "exec" replaces the shell with sleep, which SIGTERM ends by default. The empty trap makes
    // the shell ignore SIGTERM, so only SIGKILL is left once the grace is over. The last script is
    // over before it is asked to end.
    const struct {
        const char* name;
        const char* script;
        ChildEnd end;
    } cases[] = {
        {"ends on SIGTERM", "exec sleep 30", ChildEnd::Terminated},
        {"ignores SIGTERM", "trap '' TERM; : > ready; while :; do sleep 1; done", ChildEnd::Killed},
        {"has ended", "exit 0", ChildEnd::AlreadyEnded},
    };
    for (const bool on_loop : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (on_loop ? " (event loop)" : " (blocking)"));
            // A "ready" left by the round before would let the wait below pass before the new
            // shell has set its trap, and SIGTERM would then end it.
            fs::remove(dir_ / "ready");
            auto child = owned_shell(c.script, dir_.path());
            ASSERT_TRUE(child);
            if (c.end == ChildEnd::AlreadyEnded) {
                // Without this wait the script might still be running when it is asked to end, and
                // the outcome would vary.
                ASSERT_TRUE(child->wait_ended(std::chrono::seconds(20)));
            } else if (c.end == ChildEnd::Killed) {
                ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "ready"); }));
            } else {
                // Give sh the time to become sleep.
                std::this_thread::sleep_for(milliseconds(100));
            }
            std::optional<ChildEnd> end;
            if (on_loop) {
                end = vrk::test::run_awaitable(end_async(*child, milliseconds(300)));
            } else {
                end = end_child(*child, milliseconds(300));
            }
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, c.end) << child_end_text(*end);
            EXPECT_TRUE(child->ended());
            // Checked once, without waiting: by the time ending a child returns, it must have been
            // collected as well.
            EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(child->pid())));
        }
    }
}

// What an owned child writes to its standard error is logged line by line as
// the child's: quoted, so a line in our own format, escapes and bytes that are
// no text stay inside its quotes; cut at the bound; a last line without its
// newline is an event of its own. Nothing reaches our standard error, and its
// last line and how it ended are kept for the log.
TEST_F(ChildProcessSpawn, AnOwnedChildsErrorsAreLoggedAsItsOwnAndItsLastLineKept) {
    // Three times the bound, so one third is kept and two thirds are dropped. The expected
    // bytes_left_out=1024 therefore goes with a bound of 512 and has to change along with it.
    const std::string long_line(3 * ErrorTail::kLongestLine, 'x');
    const std::string head = " INFO vrk_api::sys::child_process: standard error of a program this one started "
                             "program=\"sh\" pid=";
    const struct {
        const char* name;
        std::string script;
        std::vector<std::string> logged;  // after "pid=<pid> "
        std::string last;
        std::string how;
    } cases[] = {
        {"lines, then an exit status", "echo one >&2; printf 'two\\n\\n' >&2; exit 3",
         {"line=\"one\"", "line=\"two\""}, "two", "exit status 3"},
        {"a last line without its end", "printf 'one\\ntwo' >&2; kill -9 $$", {"line=\"one\"", "line=\"two\""},
         "two", "signal 9"},
        {"nothing written", "exit 0", {}, "", "exit status 0"},
        {"a long line is cut", "echo " + long_line + " >&2",
         {"line=\"" + long_line.substr(0, ErrorTail::kLongestLine) + "\" bytes_left_out=1024"},
         long_line.substr(0, ErrorTail::kLongestLine), "exit status 0"},
        {"a forged line of ours, escapes and bytes",
         "printf '2026-12-28T10:00:00.000000Z  WARN vrk_api::http::server: forged\\n\\033[31mred\\033[0m "
         "\\001\\377 \"q\\\\\\n' >&2",
         {"line=\"2026-12-28T10:00:00.000000Z  WARN vrk_api::http::server: forged\"",
          "line=\"\\u{1b}[31mred\\u{1b}[0m \\u{1}\\xff \\\"q\\\\\""},
         "\033[31mred\033[0m \001\377 \"q\\", "exit status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrk::test::LogCapture capture("vrk_api=info");
        // Our standard error goes to a file while the child runs.
        const fs::path file = dir_ / "stderr";
        // Until descriptor 2 is restored, nothing may leave the loop body: a fatal check in
        // between would leave this process writing its errors to the file. That is why a null
        // child is handled by the two conditions below and asserted on only afterwards.
        const int saved = ::dup(2);
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ::dup2(out, 2);
        ::close(out);
        auto child = owned_shell(c.script, dir_.path());
        const bool ended = child && child->wait_ended(std::chrono::seconds(20));
        const std::string last = child ? child->last_error_line(std::chrono::seconds(20)) : "";
        ::dup2(saved, 2);
        ::close(saved);
        ASSERT_TRUE(ended);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(child->end_text(), c.how);
        // Empty means that the child's lines went through the pipe to the log and none was written
        // to the descriptor we hold as our standard error.
        EXPECT_EQ(read_text(file), "");
        const std::string text = capture.text();
        std::vector<std::string> logged;
        // The space after the pid makes it match in full, so 12 does not pick up the lines of 123.
        const std::string own = head + std::to_string(child->pid()) + " ";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(own);
            if (at != std::string::npos) logged.push_back(line.substr(at + own.size()));
        }
        EXPECT_EQ(logged, c.logged) << text;
    }
}

// A child that leaves a process behind holding its standard error (a
// `setsid sleep 600 &`): once the child has ended and the grace has passed,
// the reader lets the pipe go, so each such child leaves no thread of ours.
TEST_F(ChildProcessSpawn, ALeftoverHoldingTheErrorsHoldsNoThreadOfOurs) {
    const auto threads = [] {
        // /proc/self/task has one entry for each thread of this process.
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
        return count;
    };
    const std::size_t before = threads();
    std::vector<std::string> leftovers;
    // Several rounds, so that a thread held for each child would add up and show in the count.
    for (int round = 0; round < 5; ++round) {
        // The sleep inherits the pipe and outlives the shell, so the reader sees no end of file
        // when the child ends; setsid moves it to a session of its own.
        auto child = owned_shell("setsid sleep 600 & echo $! > leftover; echo said >&2; exit 0", dir_.path());
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait_ended(std::chrono::seconds(20)));
        EXPECT_EQ(child->last_error_line(std::chrono::seconds(20)), "said");
        // The next round overwrites the file, so the pid is taken now; it is needed for the
        // clean-up at the end.
        leftovers.push_back(read_text(dir_ / "leftover"));
    }
    // The threads that collected the children and read their errors end just after.
    EXPECT_TRUE(wait_until([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
    for (const auto& pid : leftovers) {
        const int number = std::atoi(pid.c_str());
        // atoi gives 0 for text that is no number, and kill(0, ...) would signal our own process
        // group, hence the test for a positive pid.
        if (number > 0) ::kill(number, SIGKILL);
    }
}

// A child tied to us ends when we end, however we end.
TEST_F(ChildProcessSpawn, AnOwnedChildEndsWithItsParent) {
    // The pipe carries the grandchild's pid back from the forked process in the middle, which
    // plays the parent that ends.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(pipe_fds[0]);
        auto started = spawn_owned_child("/bin/sleep", {"30"}, {});
        // 0 stands for a failed start, which the check after waitpid turns into a test failure.
        const std::uint32_t pid = started ? (*started)->pid() : 0;
        (void)!::write(pipe_fds[1], &pid, sizeof pid);
        ::_exit(0);  // no stop, no clean-up
    }
    ::close(pipe_fds[1]);
    std::uint32_t child = 0;
    // Our copy of the writing end is closed by now, so if the middle process dies without writing,
    // read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_NE(child, 0u);
    // Gone, or a zombie that whoever took it over has not collected yet.
    EXPECT_TRUE(wait_until([&] {
        // The sleep lasts 30 seconds and wait_until gives up after 20, so the child cannot pass
        // this check by simply finishing.
        const char state = process_state(child);
        return state == '\0' || state == 'Z' || state == 'X';
    })) << "state " << process_state(child);
}
