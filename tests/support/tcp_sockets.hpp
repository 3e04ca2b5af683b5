// The machine's TCP sockets as the kernel lists them, and those a process holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vrk::test {

struct TcpSocket {
    int local_port = 0;
    int remote_port = 0;
    std::string state;  // as listed: "0A" listening, "08" peer closed (CLOSE_WAIT), ...
    std::string inode;
};

// Every IPv4 and IPv6 TCP socket of this network namespace, each once. The
// kernel lists a table in pieces, one read at a time, and a table that
// changes between two reads (a busy machine's) can list a socket again; a
// row whose inode was listed already is that socket's. Sockets no process
// holds (inode 0: time-wait remnants, orphans) are all kept.
inline std::vector<TcpSocket> tcp_sockets() {
    const auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    std::vector<TcpSocket> out;
    std::set<std::string> listed;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (inode != "0" && !listed.insert(inode).second) continue;
            out.push_back({port_of(local), port_of(remote), state, inode});
        }
    }
    return out;
}

// The inodes of the sockets process `pid` holds open.
inline std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string link = std::filesystem::read_symlink(it->path(), ec).string();
        if (!ec && link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    return inodes;
}

}  // namespace vrk::test
