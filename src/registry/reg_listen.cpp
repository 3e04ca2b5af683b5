/*
 * Takes over listening descriptors announced in the process environment, and works out which
 * processes and accounts stand behind a listening port. The first task checks the announced
 * process id and count, then walks the descriptor numbers from 3 upwards. The second starts from
 * the kernel's list of listening sockets and matches each socket's inode against the descriptor
 * links under /proc. The resulting holders can then be turned into one line of text for a message.
 */
#include "registry/reg_listen.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "http/peer_account.hpp"

namespace vrk::registry {

namespace {

namespace fs = std::filesystem;

// The first descriptor of socket activation.
constexpr int kFirstHandedDescriptor = 3;
// More than a socket unit of the registry ever lists (one per address).
constexpr long kMostHandedDescriptors = 64;

// The whole text must be one decimal number that fits a long: "12" gives 12, while "12x" stops
// before its end and gives nothing, as do an empty text and an overflow.
std::optional<long> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    long value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size() || view.empty()) return std::nullopt;
    return value;
}

std::string account_name(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string program_of(const fs::path& process) {
    std::ifstream in(process / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::vector<int> handed_listeners() {
    // Both values are parsed before the variables are cleared, because the pointers getenv returns
    // need not stay valid after unsetenv.
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    std::vector<int> fds;
    // A process id other than our own means the variables were inherited and the descriptors were
    // meant for another process.
    if (!pid || !count || *pid != static_cast<long>(::getpid()) || *count < 1 || *count > kMostHandedDescriptors)
        return fds;
    for (int fd = kFirstHandedDescriptor; fd < kFirstHandedDescriptor + *count; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        // A number that is not an open descriptor is skipped, so the result may be shorter than
        // the announced count.
        if (flags < 0) continue;
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fds.push_back(fd);
    }
    return fds;
}

std::vector<PortHolder> port_holders(std::uint16_t port) {
    auto listeners = http::listeners_by_netlink(port);
    if (!listeners) listeners = http::listeners_by_proc(port);
    std::vector<PortHolder> holders;
    std::set<std::uint64_t> seen;
    for (const auto& listener : *listeners) {
        // One socket may be listed more than once; its inode identifies it, so it is searched for
        // only once.
        if (!seen.insert(listener.inode).second) continue;
        const std::string link = "socket:[" + std::to_string(listener.inode) + "]";
        const std::size_t before = holders.size();
        std::error_code ec;
        for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
            const std::string name = process->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Errors of one process's fd directory stay in their own code: a process that has
            // ended or may not be inspected is passed over, and the outer walk goes on.
            std::error_code fd_ec;
            for (fs::directory_iterator fd(process->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
                 fd.increment(fd_ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(fd->path(), link_ec) != link) continue;
                int pid = 0;
                std::from_chars(name.data(), name.data() + name.size(), pid);
                holders.push_back({listener.uid, account_name(listener.uid), pid, program_of(process->path())});
                // One match is enough: a process with several descriptors of the same socket
                // counts once, while other processes sharing it are still looked for.
                break;
            }
        }
        // Nobody was seen with this socket open, yet its account is known from the socket table,
        // so it is still reported, with pid 0.
        if (holders.size() == before) holders.push_back({listener.uid, account_name(listener.uid), 0, {}});
    }
    return holders;
}

std::string describe(const std::vector<PortHolder>& holders) {
    if (holders.empty()) return "no process found";
    std::string text;
    for (const auto& holder : holders) {
        if (!text.empty()) text += ", ";
        text += holder.pid != 0 ? "process " + std::to_string(holder.pid) + " (" + holder.program + ")"
                                : std::string("a socket no process shown here has open");
        text += " of account " + (holder.account.empty() ? std::string("?") : holder.account) + " (uid " +
                std::to_string(holder.uid) + ")";
    }
    return text;
}

}  // namespace vrk::registry
