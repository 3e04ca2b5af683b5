// Where the registry listens when a service manager holds its port: the
// socket handed over by socket activation, and who holds the port when the
// registry finds it taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrk::registry {

// The listening sockets handed over by socket activation (LISTEN_PID is
// this process, LISTEN_FDS the count: descriptors 3, 4, ...), made
// close-on-exec; none when none were handed. Clears LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES either way, so no child takes them for its own.
std::vector<int> handed_listeners();

// One process that holds a socket listening on a port, and its account.
struct PortHolder {
    std::uint32_t uid = 0;
    std::string account;  // the user database's name; empty when it has none
    int pid = 0;          // 0: no process found with the socket open
    std::string program;  // the process's command name
};

// The sockets listening on `port` (the kernel's socket table: netlink, else
// /proc/net/tcp{,6}) and the processes that have them open (/proc/<pid>/fd).
// Reads many files: not on an event loop.
std::vector<PortHolder> port_holders(std::uint16_t port);

// "process 812 (vrk-reg) of account alice (uid 1000)", one holder after
// another joined by ", "; "no process found" when there are none.
std::string describe(const std::vector<PortHolder>& holders);

}  // namespace vrk::registry
