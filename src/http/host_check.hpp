// Which Host a request may name (DNS rebinding).
//
// A page whose own name an attacker points at this machine's address reaches
// a local server as a same-origin page; the one thing that gives it away is
// the Host header, which still carries the attacker's name. The server only
// serves requests whose Host names this machine: "localhost", a loopback
// address, the address the connection came in on, the host of the listen
// address, the machine's host name or one of the configured names, each with
// or without the listening port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrk::http {

class HostCheck {
public:
    // `names`: the configured names (the operator's DNS name, say) and the
    // listen address's host; the machine's host name is added here. `port`:
    // the port the server listens on.
    HostCheck(std::vector<std::string> names, unsigned short port);

    // Whether a Host header value names this machine; `local_address` is the
    // text of the address the connection came in on (an IP literal).
    bool allows(std::string_view host, std::string_view local_address) const;

private:
    std::vector<std::string> names_;  // lower case, no trailing dot
    unsigned short port_;
};

}  // namespace vrk::http
