// A network namespace of a test's own, joined to this one by a veth pair with
// a /30 of its own: `host_address` on this side, `inside_address` in the
// namespace. Both go when it does. Making them needs root: permitted() says
// whether the namespace could be made, ready() whether the pair stands.
//
// Names are the test's own by its pid: the namespace "<name_prefix><pid>",
// the links "<link_prefix>h<pid>" and "<link_prefix>n<pid>" (a link name has
// at most 15 bytes), the /30 within 10.<subnet>.<pid % 250>.0/24.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace vrk::test {

class VethNamespace {
public:
    VethNamespace(const std::string& name_prefix, const std::string& link_prefix, int subnet) {
        const std::string id = std::to_string(::getpid());
        name_ = name_prefix + id;
        host_link_ = link_prefix + "h" + id;
        inside_link_ = link_prefix + "n" + id;
        const std::string net = "10." + std::to_string(subnet) + "." + std::to_string(::getpid() % 250) + ".";
        host_address = net + "1";
        inside_address = net + "2";
        if (run_program({"ip", "netns", "add", name_}) != 0) return;
        made_ = true;
        ready_ = run_program({"ip", "link", "add", host_link_, "type", "veth", "peer", "name", inside_link_}) == 0 &&
                 run_program({"ip", "link", "set", inside_link_, "netns", name_}) == 0 &&
                 run_program({"ip", "addr", "add", host_address + "/30", "dev", host_link_}) == 0 &&
                 run_program({"ip", "link", "set", host_link_, "up"}) == 0 &&
                 inside({"ip", "addr", "add", inside_address + "/30", "dev", inside_link_}) == 0 &&
                 inside({"ip", "link", "set", inside_link_, "up"}) == 0 &&
                 inside({"ip", "link", "set", "lo", "up"}) == 0;
    }
    ~VethNamespace() {
        run_program({"ip", "link", "del", host_link_});  // both ends of the pair
        if (made_) run_program({"ip", "netns", "del", name_});
    }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    bool permitted() const { return made_; }
    bool ready() const { return ready_; }

    // Runs `argv` inside the namespace.
    int inside(std::vector<std::string> argv, bool quiet = true) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return run_program(argv, quiet);
    }

    std::string host_address;
    std::string inside_address;

private:
    std::string name_;
    std::string host_link_;
    std::string inside_link_;
    bool made_ = false;
    bool ready_ = false;
};

}  // namespace vrk::test
