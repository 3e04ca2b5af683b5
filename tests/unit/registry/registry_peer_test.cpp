// Who may register which user name: the peer's account, judged by the login
// name its uid has in the user database.
#include <pwd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/peer_connections.hpp"
#include "http/server.hpp"
#include "registry/reg_peer.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::registry {
namespace {

// Checks how a peer's uid limits the user name it may register: login_name looks the uid up, and
// may_register accepts a local peer only under that name, with root exempt. Expected names are
// read from the user database at run time, so the tests follow whatever the system calls this uid.
// Peers are hand-built and attached to the request by pointer.
constexpr uid_t kNobody = 65534;

// A uid the user database does not know.
uid_t unknown_uid() {
    // Starts high, where entries are unlikely, and counts up past any that exist.
    uid_t uid = 3999999;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

// A local peer: the kernel holds its socket, whatever its address.
http::PeerAccount local(std::optional<uid_t> uid, std::string address = "127.0.0.1") {
    return {.local = true, .other = true, .uid = uid, .port = 40000, .address = std::move(address)};
}

TEST(Registration, IsTakenFromTheAccountOfItsNameOnly) {
    const passwd* entry = ::getpwuid(kNobody);
    if (entry == nullptr) GTEST_SKIP() << "uid 65534 has no user-database entry";
    // Copied at once, because getpwuid returns static storage that a later lookup, such as the one
    // in unknown_uid, may overwrite.
    const std::string nobody = entry->pw_name;
    ASSERT_EQ(login_name(kNobody), nobody);
    EXPECT_EQ(login_name(unknown_uid()), std::nullopt);

    // Names must match byte for byte. The NUL row keeps its extra byte because std::string carries
    // its length, so a six-letter name is compared with seven bytes.
    const struct {
        const char* what;
        std::optional<http::PeerAccount> peer;  // absent: no connection
        std::string name;
        bool taken;
    } cases[] = {
        {"its own login name", local(kNobody), nobody, true},
        {"root's name", local(kNobody), "root", false},
        {"in capitals", local(kNobody), "NOBODY", false},
        {"with a trailing space", local(kNobody), nobody + " ", false},
        {"with a NUL after it", local(kNobody), nobody + std::string(1, '\0'), false},
        {"a full-width letter", local(kNobody), "\xEF\xBD\x8E" + nobody.substr(1), false},
        {"empty", local(kNobody), "", false},
        {"root registers any name", local(0), "alice", true},
        {"a uid without an entry", local(unknown_uid()), "alice", false},
        {"no owner found", local(std::nullopt), nobody, false},
        {"an address that could not be read", http::PeerAccount{.other = true, .address = ""}, nobody, false},
        {"from an address of this machine", local(kNobody, "192.0.2.2"), "root", false},
        {"from an IPv6 address of this machine", local(kNobody, "fd00::2"), "root", false},
        {"another machine", http::PeerAccount{.address = "192.0.2.7"}, "alice", true},
        {"no connection", std::nullopt, "alice", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        // The optional lives in the cases array, so the pointer stays valid during the call.
        if (c.peer) request.peer = &*c.peer;
        EXPECT_EQ(test::run_awaitable(may_register(request, c.name)), c.taken);
    }
}

// Builds the answer directly, without asking may_register first.
TEST(Registration, ARefusalIsThe403OfAnotherAccount) {
    const http::PeerAccount peer = local(kNobody);
    http::Request request;
    request.peer = &peer;
    const http::Response answer = refused_registration(request);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, http::kOtherAccountRefusal);
}

}  // namespace
}  // namespace vrk::registry
