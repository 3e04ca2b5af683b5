// The machine as the package sets it up, run as systemd runs it: the pairs
// made by vrk-pairs (every system path below a temporary folder), the ports
// of vrk-reg.socket held by the test and handed to vrk-reg.service's
// ExecStart on descriptors 3 and up (LISTEN_FDS, LISTEN_PID), with the unit's
// capability bounding set and no new privileges; vrk-api.service's
// ExecStartPre and ExecStart for two accounts (uid 65534 and daemon), each in
// an X session of its own, with their specifiers filled and the unit's
// environment. The installed programs' folders stand for the built programs;
// the test adds only the registry's port (the socket's, not 51883) and a
// short registration cycle to vrk-api's line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "http/peer_account.hpp"
#include "reg_requests.hpp"
#include "reg_support.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/ports.hpp"
#include "support/run_program.hpp"
#include "support/unprivileged.hpp"
#include "support/x_session.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

// Handed as VRK_REG_TOKEN to each registry and vrk-api started here, so that both sides of a
// registration hold the same value.
const std::string kToken = "T-installed-units";
constexpr uid_t kDaemon = 1;

// A unit file's entries, "Section.Key" to its values in order.
struct UnitFile {
    // A repeated key appends instead of replacing, which keeps several ExecStartPre or
    // ListenStream lines in file order.
    std::map<std::string, std::vector<std::string>> entries;
    std::vector<std::string> all(const std::string& key) const {
        const auto found = entries.find(key);
        return found == entries.end() ? std::vector<std::string>{} : found->second;
    }
    // The last value wins, as systemd treats a setting that takes one value. An absent key gives
    // an empty string, so callers that index into the result check for that first.
    std::string one(const std::string& key) const {
        const auto values = all(key);
        return values.empty() ? std::string() : values.back();
    }
};

// Keys and values are kept exactly as written, with no trimming and no joining of continued lines.
// For "[Service]" the bracket closes at index 8, so 7 characters are taken, and a following
// "ExecStart=..." is stored as "Service.ExecStart".
UnitFile read_unit(const fs::path& file) {
    UnitFile unit;
    std::ifstream in(file);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // Only the first equals sign splits the line, so a value such as "A=b" keeps its own.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        unit.entries[section + "." + line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return unit;
}

// The specifiers systemd fills in a command line; any other fails the test.
std::string fill(const std::string& text, const std::map<char, std::string>& specifiers) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The index moves on here to swallow the letter after the percent sign. A percent sign at
        // the very end yields a null character, which no caller's table holds, so it fails the
        // test like an unknown specifier.
        const char name = i + 1 < text.size() ? text[++i] : '\0';
        if (name == '%') {
            out += '%';
        } else if (const auto found = specifiers.find(name); found != specifiers.end()) {
            out += found->second;
        } else {
            ADD_FAILURE() << "no value for the specifier %" << name << " in " << text;
        }
    }
    return out;
}

// A command line as systemd splits it (the units quote nothing), each word's
// installed folder replaced by the folder that stands for it here.
std::vector<std::string> command(const std::string& line, const std::map<std::string, fs::path>& installed) {
    // Specifiers must be filled before this splitting, so a filled path containing a blank would
    // become two words.
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        for (const auto& [folder, here] : installed) {
            // Only a program directly inside the folder is mapped. With "/usr/bin" the search for
            // a further slash starts at index 9: "/usr/bin/vrk-api" has none and is replaced,
            // while "/usr/bin/a/b" stays as it is.
            if (word.starts_with(folder + "/") && word.find('/', folder.size() + 1) == std::string::npos) {
                word = (here / word.substr(folder.size() + 1)).string();
            } else if (word == folder) {
                word = here.string();
            }
        }
        words.push_back(word);
    }
    return words;
}

// The capabilities the unit's bounding set may name.
int capability_number(const std::string& name) {
    // The numbers are the kernel's own from linux/capability.h. A name missing here gives -1,
    // which start_registry turns into a failure, so a capability added to the unit has to be added
    // here too.
    static const std::map<std::string, int> numbers = {
        {"CAP_CHOWN", 0}, {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2}, {"CAP_FOWNER", 3},
        {"CAP_KILL", 5},  {"CAP_SETGID", 6},       {"CAP_SETUID", 7},          {"CAP_NET_BIND_SERVICE", 10},
        {"CAP_NET_ADMIN", 12}, {"CAP_SYS_PTRACE", 19}, {"CAP_SYS_ADMIN", 21}};
    const auto found = numbers.find(name);
    return found == numbers.end() ? -1 : found->second;
}

// The sockets of a socket unit's ListenStream lines, all on one free port,
// bound and listening as systemd holds them (IPv6 ones IPv6 only).
struct HeldPort {
    // Zero means nothing is held yet; the retry loop in SetUp depends on that.
    int port = 0;
    // Owned here and closed by the destructor. Two objects must not hold the same descriptors, or
    // the second would close numbers that may already belong to something else.
    std::vector<int> fds;
    ~HeldPort() {
        for (const int fd : fds) ::close(fd);
    }
};

// Returns false at the first address that cannot be held. The port is set only when all of them
// succeed, and sockets opened before a failure stay in held for its destructor to close.
bool hold(const std::vector<std::string>& listens, int backlog, HeldPort& held) {
    const int port = unused_port();
    for (const auto& listen : listens) {
        // The last colon separates the port, since an IPv6 address has colons of its own.
        // "[::1]:51883" gives the host "[::1]", and dropping its first and last characters leaves
        // "::1". The unit's port is discarded in favour of the free one.
        const auto colon = listen.rfind(':');
        std::string host = listen.substr(0, colon);
        const bool v6 = host.starts_with("[");
        if (v6) host = host.substr(1, host.size() - 2);
        // Close-on-exec keeps the held sockets out of the other programs the test runs.
        // ActivatedProcess passes them on purpose, through copies without that flag.
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        held.fds.push_back(fd);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t size = 0;
        // IPV6_V6ONLY has to be set before bind. Without it a socket on the IPv6 wildcard address
        // would also claim the IPv4 side of the port and clash with an IPv4 line of the same unit.
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
            size = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0) return false;
    }
    held.port = port;
    return true;
}

// vrk-reg.service's command, started as systemd starts it on its socket.
class ActivatedProcess {
public:
    // The child gets exactly the environment given plus the two LISTEN variables, and nothing
    // inherited from the test. Capabilities outside keep_capabilities are dropped, so an empty
    // list drops them all.
    ActivatedProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const fs::path& folder, const std::vector<int>& sockets, const std::vector<int>& keep_capabilities)
        : out_(folder.parent_path() / "registry.out") {
        // Everything the child needs, made before the fork.
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        env_text.push_back("LISTEN_FDS=" + std::to_string(sockets.size()));
        // The process id is known only after the fork, so room is reserved now: 11 characters of
        // name and equals sign, then 20 zero bytes for the digits and their terminator.
        std::string listen_pid = "LISTEN_PID=" + std::string(20, '\0');
        std::vector<char*> envp;
        // Pointers are taken only after the last entry was added, because a growing vector moves
        // its strings and would leave earlier pointers dangling.
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(listen_pid.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> arg_pointers;
        for (auto& arg : args) arg_pointers.push_back(arg.data());
        arg_pointers.push_back(nullptr);
        std::vector<int> high;
        // Copies at 100 or above keep the sources clear of the targets 3, 4 and so on. With
        // sockets 4 and 3, copying 4 onto 3 directly would destroy the second socket before its
        // turn. These copies close themselves at exec.
        for (const int fd : sockets) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
        // The value 40 stands when the kernel's file cannot be opened, as the failed read then
        // leaves the variable untouched.
        int last_capability = 40;
        std::ifstream("/proc/sys/kernel/cap_last_cap") >> last_capability;
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string cwd = folder.string();

        pid_ = ::fork();
        if (pid_ == 0) {
            // The first socket becomes descriptor 3, the second 4, in the order of the unit's
            // lines. dup2 clears close-on-exec on the new descriptor, so these survive the exec.
            for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
            ::dup2(out, 1);
            ::dup2(out, 2);
            // LISTEN_PID: this process, written without allocating.
            char digits[20];
            // Digits come out lowest first and are copied back in reverse: process 4321 is
            // collected as 1, 2, 3, 4 and written as "4321" from offset 11, just after the equals
            // sign.
            int n = 0;
            for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
            char* text = listen_pid.data() + 11;
            while (n > 0) *text++ = digits[--n];
            *text = '\0';
            // Dropping from the bounding set takes effect at execve, where a root process would
            // otherwise be given the full set again.
            for (int capability = 0; capability <= last_capability; ++capability)
                if (std::find(keep_capabilities.begin(), keep_capabilities.end(), capability) ==
                    keep_capabilities.end())
                    ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            // Status 126 means the folder could not be entered, 127 that the program could not be
            // started. _exit leaves without running the exit handlers and destructors the child
            // copied from the test program.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(arg_pointers[0], arg_pointers.data(), envp.data());
            ::_exit(127);
        }
        // Only the extra copies are closed. The caller's own descriptors stay open, so the port
        // remains held whether or not the registry runs.
        for (const int fd : high) ::close(fd);
        ::close(out);
    }
    // The check for a positive id matters because kill with -1, the value after a failed fork,
    // would signal every process it may reach. running() comes next so that an id already reaped,
    // perhaps reused, is not signalled. The wait has no time limit, so the program must end on
    // SIGTERM.
    ~ActivatedProcess() {
        if (pid_ > 0 && running()) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and reap the same child a second time.
    ActivatedProcess(const ActivatedProcess&) = delete;
    ActivatedProcess& operator=(const ActivatedProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_text(out_); }
    // Reaps it once it has ended.
    bool running() {
        int status = 0;
        // The result is remembered because a child can be reaped only once; a later waitpid would
        // report an error instead of the id, and the process would seem to run again.
        if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

private:
    // The file lies beside the working folder, not in it, and is emptied at each start, so a later
    // process with the same parent folder replaces the earlier output.
    fs::path out_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// One account of the machine at its desktop.
struct Account {
    uid_t uid = 0;
    std::string name;
    fs::path home;
    fs::path runtime;
    // Declared before api and therefore destroyed after it, so vrk-api is gone before the X
    // session it uses.
    std::unique_ptr<XSession> x;
    std::unique_ptr<ApiProcess> api;
};

// The group gets the same number as the user, matching the --regid that start_api passes. Only the
// last folder of the path changes owner; parents created on the way stay root's.
fs::path folder_for(const fs::path& path, uid_t uid) {
    fs::create_directories(path);
    if (::chown(path.c_str(), uid, uid) != 0) ADD_FAILURE() << "cannot give " << path;
    return path;
}

// SetUp prepares the machine's files and holds the ports but starts no registry and no vrk-api. A
// test first creates accounts with account(), then calls start_api and start_registry in the order
// it wants to examine, checking for fatal failures after each because an ASSERT in a helper only
// leaves that helper.
class InstalledUnits : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the machine's registry runs as root";
        if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
        if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
        if (login_of(kNobody).empty() || login_of(kDaemon).empty())
            GTEST_SKIP() << "uid 65534 or uid 1 has no user-database entry";
        for (const char* program : {"/usr/bin/setpriv", "/usr/bin/openssl"})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        const fs::path units = VRK_UNITS_DIR;
        system_unit_ = read_unit(units / "vrk-reg.service");
        socket_unit_ = read_unit(units / "vrk-reg.socket");
        user_unit_ = read_unit(units / "vrk-api.service");
        // An empty command line would split into no words, and the later looks at argv[0] would
        // read past the end.
        ASSERT_FALSE(system_unit_.one("Service.ExecStart").empty());
        ASSERT_FALSE(user_unit_.one("Service.ExecStart").empty());

        // The machine's files below a folder every account can enter.
        machine_ = std::make_unique<TempDir>(unprivileged_root());
        // This adds up to mode 0755, needed because both accounts must pass through this folder to
        // reach their homes and programs.
        fs::permissions(machine_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
        root_ = machine_->path() / "root";
        fs::create_directories(root_);
        // The machine step runs before the user step in account(), and start_registry expects the
        // state folder it leaves below root_.
        ASSERT_EQ(run_program({"env", "VRK_PAIRS_ROOT=" + root_.string(), VRK_PAIRS, "machine"}, false), 0);
        // Given to the registry and to vrk-api as SSL_CERT_FILE, which makes OpenSSL read this
        // authority in place of the system's default certificate file.
        ca_file_ = root_ / "usr/local/share/ca-certificates/vrk-machine-ca.crt";

        // The installed programs' folders: /usr/bin holds copies every account can run.
        user_bin_ = machine_->path() / "usr-bin";
        fs::create_directories(user_bin_);
        // Copies are used since the accounts may have no access to the build folder. The registry
        // is among them because a user's vrk-api tries to start one itself.
        for (const fs::path& program : {fs::path(VRK_API_BIN), fs::path(VRK_REG_BIN)}) {
            fs::copy_file(program, user_bin_ / program.filename());
            fs::permissions(user_bin_ / program.filename(), fs::perms::owner_all | fs::perms::group_read |
                                                                fs::perms::group_exec | fs::perms::others_read |
                                                                fs::perms::others_exec);
        }
        fs::permissions(user_bin_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);

        // The socket unit's ports, held as systemd holds them from boot.
        const auto listens = socket_unit_.all("Socket.ListenStream");
        ASSERT_FALSE(listens.empty());
        const int backlog = std::stoi(socket_unit_.one("Socket.Backlog").empty() ? "128" : socket_unit_.one("Socket.Backlog"));
        // A port that is free on one address may be taken on another, so up to ten ports are
        // tried. Each failed round closes its own sockets when tried goes out of scope.
        for (int attempt = 0; attempt < 10 && held_.port == 0; ++attempt) {
            HeldPort tried;
            // Swapping leaves tried with an empty list, so its destructor does not close the
            // sockets just won.
            if (hold(listens, backlog, tried)) std::swap(held_.fds, tried.fds), held_.port = tried.port;
        }
        if (held_.port == 0) GTEST_SKIP() << "cannot bind every address of vrk-reg.socket (" << listens.size()
                                          << "), IPv6 loopback among them, on one port";
        base_ = "https://127.0.0.1:" + std::to_string(held_.port);
    }

    // vrk-reg.service's ExecStart as written, on the held sockets.
    void start_registry() {
        // These are the system manager's meanings: %t is /run here, but the account's runtime
        // folder in start_api. "%S/vrk-reg" would become var/lib/vrk-reg below root_.
        const std::map<char, std::string> specifiers = {{'S', (root_ / "var/lib").string()},
                                                        {'t', "/run"}, {'n', "vrk-reg.service"}};
        const auto argv = command(fill(system_unit_.one("Service.ExecStart"), specifiers),
                                  {{"/usr/bin", fs::path(VRK_REG_BIN).parent_path()}});
        ASSERT_EQ(argv[0], VRK_REG_BIN);
        const fs::path folder = fill(system_unit_.one("Service.WorkingDirectory"), specifiers);
        ASSERT_TRUE(fs::is_directory(folder)) << "vrk-pairs made the state folder";
        std::vector<int> keep;
        std::istringstream caps(system_unit_.one("Service.CapabilityBoundingSet"));
        for (std::string name; caps >> name;) {
            keep.push_back(capability_number(name));
            // An inverted list, written with a leading tilde, is not understood and fails here as
            // an unknown name instead of being applied the wrong way round.
            ASSERT_GE(keep.back(), 0) << name;
        }
        // ActivatedProcess sets the flag whatever the unit says, so the unit's own setting is
        // checked separately.
        ASSERT_EQ(system_unit_.one("Service.NoNewPrivileges"), "yes");
        registry_ = std::make_unique<ActivatedProcess>(
            argv, std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                     {"VRK_REG_TOKEN", kToken},
                                                     {"SSL_CERT_FILE", ca_file_.string()}},
            folder, held_.fds, keep);
    }

    // An account with its home, its runtime folder, its X session and its pair.
    Account account(uid_t uid) {
        // Checks in here are EXPECTs because an ASSERT cannot be used in a function that returns a
        // value; the caller has to look at HasFailure afterwards.
        Account a;
        a.uid = uid;
        a.name = login_of(uid);
        a.home = folder_for(machine_->path() / ("home-" + a.name), uid);
        a.runtime = folder_for(machine_->path() / ("run-" + a.name), uid);
        // A runtime folder must be open to its owner alone, as XDG_RUNTIME_DIR requires.
        fs::permissions(a.runtime, fs::perms::owner_all);
        a.x = std::make_unique<XSession>(folder_for(machine_->path() / ("x-" + a.name), uid), uid);
        EXPECT_TRUE(a.x->running());
        EXPECT_EQ(run_program({"env", "VRK_PAIRS_ROOT=" + root_.string(), VRK_PAIRS, "user", a.name, "--home",
                               a.home.string()},
                              false),
                  0);
        return a;
    }

    // vrk-api.service's ExecStartPre and ExecStart as written, as the account.
    void start_api(Account& a) {
        const std::map<char, std::string> specifiers = {{'h', a.home.string()}, {'t', a.runtime.string()},
                                                        {'u', a.name}, {'U', std::to_string(a.uid)},
                                                        {'n', "vrk-api.service"}};
        const std::map<std::string, fs::path> installed = {{"/usr/bin", user_bin_},
                                                           {"/usr/libexec/vrk", unprivileged_simulator_folder()}};
        const std::string as = "--reuid=" + std::to_string(a.uid);
        const std::string group = "--regid=" + std::to_string(a.uid == kNobody ? kNobody : a.uid);
        // Each command runs to its end before the next, and the first that fails stops the start,
        // as systemd does for a line without a prefix.
        for (const auto& pre : user_unit_.all("Service.ExecStartPre")) {
            auto argv = command(fill(pre, specifiers), installed);
            // The double dash ends setpriv's options, so options of the unit's command are not
            // taken for its own.
            argv.insert(argv.begin(), {"setpriv", as, group, "--clear-groups", "--"});
            ASSERT_EQ(run_program(argv, false), 0) << pre;
        }
        std::string cwd = fill(user_unit_.one("Service.WorkingDirectory"), specifiers);
        // A leading dash tells systemd to tolerate a missing folder. It is removed to obtain the
        // path, and the check below is stricter: the folder must exist by now.
        if (cwd.starts_with("-")) cwd.erase(0, 1);
        ASSERT_TRUE(fs::is_directory(cwd)) << "ExecStartPre made the user folder " << cwd;
        // The card-access simulator's scenario (no card), the account's own file.
        write_text(fs::path(cwd) / "scenario.json", "{}");
        // The test writes the file as root, so it is handed over to the account that will use it.
        ASSERT_EQ(::chown((fs::path(cwd) / "scenario.json").c_str(), a.uid, a.uid), 0);
        auto argv = command(fill(user_unit_.one("Service.ExecStart"), specifiers), installed);
        ASSERT_EQ(argv[0], (user_bin_ / "vrk-api").string());
        // The registry's port is the socket's here, not 51883; registrations every second.
        argv.insert(argv.end(), {"--reg.port", std::to_string(held_.port), "--reg.cycle", "1"});
        // The script starts as root and then changes the account. The shell and setpriv both
        // replace themselves by exec, so vrk-api keeps the process id the script was started with,
        // and the quoted arguments reach it unsplit.
        const fs::path wrapper = machine_->path() / ("as-" + a.name);
        write_text(wrapper, "#!/bin/sh\nexec setpriv " + as + " " + group + " --clear-groups -- \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        std::map<std::string, std::string> env = a.x->env();
        // insert leaves existing keys alone, so a variable already set by the X session's
        // environment wins over the one listed here.
        env.insert({{"HOME", a.home.string()}, {"USER", a.name}, {"LOGNAME", a.name},
                    {"XDG_RUNTIME_DIR", a.runtime.string()}, {"VRK_REG_TOKEN", kToken},
                    {"SSL_CERT_FILE", ca_file_.string()}});
        a.api = std::make_unique<ApiProcess>(cwd, argv, env, wrapper);
    }

    // Every socket listening on the registry's port is one the test handed over.
    void expect_port_held_by_root() {
        const auto listeners = http::listeners_by_proc(static_cast<std::uint16_t>(held_.port));
        // The count would rise if a user's registry had managed to listen on the port as well. It
        // stays the same once the machine's registry runs, since passing a descriptor on creates
        // no new socket.
        EXPECT_EQ(listeners.size(), held_.fds.size());
        for (const auto& listener : listeners) EXPECT_EQ(listener.uid, 0u) << "a listener of uid " << listener.uid;
    }

    std::vector<std::string> registered_names() {
        std::vector<std::string> names;
        const auto answer = v3_request(base_, "GET", "/v3/agents");
        // An unsuccessful answer gives an empty list, which the polling caller takes as not
        // registered yet.
        if (answer.status != 200) return names;
        const json agents = json::parse(answer.body);
        for (const auto& agent : agents["data"]) names.push_back(agent["username"]);
        return names;
    }

    UnitFile system_unit_, socket_unit_, user_unit_;
    std::unique_ptr<TempDir> machine_;
    fs::path root_, ca_file_, user_bin_;
    HeldPort held_;
    std::string base_;
    // Declared last and so destroyed first: the registry ends before the held sockets are closed
    // and before the machine's folder object goes.
    std::unique_ptr<ActivatedProcess> registry_;
};

TEST_F(InstalledUnits, AUserStartedBeforeTheRegistryLeavesItsPortAndEachConsentFindsItsUser) {
    Account accounts[2] = {account(kNobody), account(kDaemon)};
    ASSERT_FALSE(HasFailure());

    // The first user's vrk-api starts before the machine's registry: its
    // registrations get no answer and the registry it starts finds the port held.
    start_api(accounts[0]);
    ASSERT_FALSE(HasFatalFailure());
    // An early exit also ends the wait, so a crash is reported at once by the next check instead
    // of after 60 seconds.
    ASSERT_TRUE(wait_until([&] { return accounts[0].api->output().find("is held by") != std::string::npos ||
                                        accounts[0].api->has_exited(); },
                           std::chrono::seconds(60)))
        << accounts[0].api->output();
    ASSERT_FALSE(accounts[0].api->has_exited()) << accounts[0].api->output();
    const auto held = lines_with(accounts[0].api->output(), "is held by");
    ASSERT_FALSE(held.empty());
    EXPECT_NE(held[0].find("of account root (uid 0)"), std::string::npos) << held[0];
    expect_port_held_by_root();

    // The machine's registry, on the sockets held for it.
    start_registry();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_until([&] {
        try {
            // A request that fails by exception only means the registry is not ready, so it counts
            // as false and is tried again.
            return http_request("GET", base_ + "/alive").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    })) << registry_->output();
    // An answer on the port alone would not show this; the message confirms that the registry took
    // the handed-over sockets instead of binding its own.
    EXPECT_NE(registry_->output().find("Serving on the listening sockets handed over by the service manager"),
              std::string::npos)
        << registry_->output();
    start_api(accounts[1]);
    ASSERT_FALSE(HasFatalFailure());
    for (auto& a : accounts) {
        ASSERT_NE(a.api->port(), 0) << a.api->output();
        EXPECT_NE(a.api->output().find("the clipboard is the X11 session's"), std::string::npos) << a.api->output();
    }
    // The first account must appear too, which shows that its vrk-api kept trying after the
    // registrations that went unanswered.
    ASSERT_TRUE(wait_until([&] {
        const auto names = registered_names();
        return std::all_of(std::begin(accounts), std::end(accounts), [&](const Account& a) {
            return std::find(names.begin(), names.end(), a.name) != names.end();
        });
    }, std::chrono::seconds(60)))
        << v3_request(base_, "GET", "/v3/agents").body << registry_->output();

    // The code word on one user's clipboard selects that user, then the other.
    for (int chosen = 0; chosen < 2; ++chosen) {
        Account& user = accounts[chosen];
        SCOPED_TRACE(user.name);
        const std::string word = "word-of-" + user.name;
        ASSERT_GT(user.x->put(word), 0);
        // In the second round the other clipboard still holds its code word from the first, so it
        // is overwritten to leave only one candidate.
        ASSERT_GT(accounts[1 - chosen].x->put("the other user's own text"), 0);
        const auto answer = v3_request(base_, "POST", "/v3/consent", json{{"codeWord", word}}.dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json data = json::parse(answer.body)["data"];
        ASSERT_EQ(data["consentState"], "APPROVED") << data << registry_->output();
        const auto plain = base64::decode(data["consent"].get<std::string>());
        ASSERT_TRUE(plain);
        // The consent is Base64 around JSON. The name and the API port together tie it to the
        // chosen user's own vrk-api; the port is a string there, hence the conversion.
        EXPECT_EQ(json::parse(*plain)["agent"]["username"], user.name);
        EXPECT_EQ(json::parse(*plain)["agent"]["apiPort"], std::to_string(user.api->port()));
    }
    EXPECT_TRUE(registry_->running()) << registry_->output();
    expect_port_held_by_root();
}

// The registry as a user would start it on the held port: it ends, naming
// the process and account that hold the port; and a descriptor handed over
// that does not listen is refused, not served.
TEST_F(InstalledUnits, AHeldPortNamesItsHolderAndASocketThatDoesNotListenIsRefused) {
    const fs::path folder = root_ / "var/lib/vrk-reg";
    RegProcess user_started(folder, {"-U", folder.string(), "-s", "127.0.0.1", "-p", std::to_string(held_.port)},
                            {{"VRK_REG_TOKEN", kToken}}, "user-started");
    ASSERT_EQ(user_started.wait_exit(), 1) << user_started.err();
    // The name is read from the kernel because it is cut to 15 characters there, so a longer
    // program name would not match in full. The file ends with a newline, which is removed.
    const std::string program = read_text("/proc/self/comm").substr(0, read_text("/proc/self/comm").find('\n'));
    // The expected holder is the test process itself, since SetUp opened the sockets in it and no
    // registry has been given them in this test.
    EXPECT_NE(user_started.err().find("The port " + std::to_string(held_.port) + " is held by process " +
                                      std::to_string(::getpid()) + " (" + program + ") of account root (uid 0)"),
              std::string::npos)
        << user_started.err();

    // Neither bound nor listening, yet a valid stream socket, so only the listening state can be
    // the ground for refusal.
    const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(quiet, 0);
    {
        // One socket is passed, so LISTEN_FDS is 1 and it arrives as descriptor 3, the number
        // expected in the message. The empty last list drops every capability.
        ActivatedProcess refused({VRK_REG_BIN, "-U", folder.string()}, {{"VRK_REG_TOKEN", kToken}}, folder, {quiet},
                                 {});
        ASSERT_TRUE(wait_until([&] { return !refused.running(); })) << refused.output();
        EXPECT_NE(refused.output().find("Error: the socket handed over (descriptor 3) is not listening"),
                  std::string::npos)
            << refused.output();
    }
    ::close(quiet);
}

}  // namespace
}  // namespace vrk::test
