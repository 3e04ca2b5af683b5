// What only the registry's own account may change, and which listening socket
// a registration's port must be its account's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/peer_connections.hpp"
#include "http/server.hpp"
#include "registry/reg_guard.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::registry {
namespace {

// Decides, from the uid behind a connection, whether a request may change registry-wide settings,
// name an API port, or name an address. The lookup behind the port rule runs first on hand-built
// socket tables through listener_for, then on a real listening socket of this process through
// owner_of_port and may_name_port. No test here opens a connection: a peer is a plain PeerAccount
// hung on the Request by pointer, so it has to outlive that request. In the tables, SCOPED_TRACE
// adds a row's label to its failures.
constexpr uid_t kVictim = 1000;
constexpr uid_t kAttacker = 1001;
// Listeners and targets both default to this port, so a row differs only in addresses and uids
// unless it passes another one, as the row with kPort + 1 = 50124 does.
constexpr std::uint16_t kPort = 50123;

sockaddr_storage address(const std::string& text, std::uint16_t port = kPort) {
    // Zeroed first, so fields not set below, such as the IPv6 scope id, hold no stray bytes.
    sockaddr_storage out{};
    if (text.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        // inet_pton returns 1 only for a well-formed address. EXPECT is used because ASSERT would
        // need a function returning void.
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    }
    return out;
}

// With v6only left false, a row on "::" stands both for a dual-stack socket and for one whose
// IPv6-only setting is unknown. The port comes last because nearly all rows keep the default.
http::ListeningSocket listening(const std::string& text, uid_t uid, bool v6only = false,
                                std::uint16_t port = kPort) {
    return {address(text, port), uid, v6only};
}

TEST(RegistrationPort, IsOwnedByTheSocketTheCallWouldReach) {
    const struct {
        const char* what;
        std::vector<http::ListeningSocket> listeners;
        std::vector<std::string> targets;  // in the order the call tries them
        // Empty both when no socket matches and when equally good matches belong to different
        // uids. Two matches of one uid still give that uid.
        std::optional<uid_t> owner;
    } cases[] = {
        {"bound to the address", {listening("127.0.0.1", kVictim)}, {"127.0.0.1"}, kVictim},
        {"nobody listens", {}, {"127.0.0.1"}, std::nullopt},
        {"another port", {listening("127.0.0.1", kVictim, false, kPort + 1)}, {"127.0.0.1"}, std::nullopt},
        {"another loopback address", {listening("127.0.0.2", kVictim)}, {"127.0.0.1"}, std::nullopt},
        // The other family's socket at the same port number neither counts
        // for its owner nor against the owner of the address.
        {"IPv4 beside another's IPv6 loopback",
         {listening("::1", kAttacker), listening("127.0.0.1", kVictim)}, {"127.0.0.1"}, kVictim},
        {"IPv6 loopback alone, IPv4 asked", {listening("::1", kAttacker)}, {"127.0.0.1"}, std::nullopt},
        {"IPv4 beside another's IPv6 wildcard (tables: IPv6-only unknown)",
         {listening("::", kAttacker), listening("127.0.0.1", kVictim)}, {"127.0.0.1"}, kVictim},
        {"IPv4 wildcard before a dual-stack IPv6 wildcard",
         {listening("::", kAttacker), listening("0.0.0.0", kVictim)}, {"127.0.0.1"}, kVictim},
        {"a dual-stack IPv6 wildcard takes IPv4", {listening("::", kVictim)}, {"127.0.0.1"}, kVictim},
        {"an IPv6-only wildcard does not", {listening("::", kAttacker, true)}, {"127.0.0.1"}, std::nullopt},
        {"the exact address before the wildcard",
         {listening("0.0.0.0", kAttacker), listening("127.0.0.1", kVictim)}, {"127.0.0.1"}, kVictim},
        {"an IPv4-mapped target is the IPv4 one", {listening("127.0.0.1", kVictim)}, {"::ffff:127.0.0.1"}, kVictim},
        {"a socket bound to an IPv4-mapped address", {listening("::ffff:127.0.0.1", kVictim)}, {"127.0.0.1"},
         kVictim},
        {"the machine's own address by the wildcard", {listening("0.0.0.0", kVictim)}, {"192.0.2.2"}, kVictim},
        {"the machine's own address, loopback bound", {listening("127.0.0.1", kVictim)}, {"192.0.2.2"},
         std::nullopt},
        // A name: the call stops at the first address something listens on.
        {"first address taken decides",
         {listening("127.0.0.1", kVictim), listening("::1", kAttacker)}, {"::1", "127.0.0.1"}, kAttacker},
        {"an address nobody listens on is passed over", {listening("127.0.0.1", kVictim)}, {"::1", "127.0.0.1"},
         kVictim},
        {"two accounts tie", {listening("127.0.0.1", kVictim), listening("127.0.0.1", kAttacker)}, {"127.0.0.1"},
         std::nullopt},
        {"one account's two sockets (reuseport)",
         {listening("127.0.0.1", kVictim), listening("127.0.0.1", kVictim)}, {"127.0.0.1"}, kVictim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sockaddr_storage> targets;
        for (const auto& t : c.targets) targets.push_back(address(t));
        EXPECT_EQ(listener_for(c.listeners, targets), c.owner);
    }
}

// The flag other is set even for rows that use the registry's own uid or root, so a permitted row
// shows that the uid decides and not this flag.
http::PeerAccount local_peer(std::optional<uid_t> uid) {
    return {.local = true, .other = true, .uid = uid, .port = 40000, .address = "127.0.0.1"};
}

// The uid counts only together with local: the row from another machine carries the registry's own
// uid and is still refused. A request without any peer is allowed.
TEST(RegistryAccount, IsTheRegistrysOwnUidOrRootOnThisMachine) {
    const uid_t own = ::geteuid();
    // Gives a uid that is neither the registry's nor root: 1000 when the test runs as 1001,
    // otherwise 1001. Under root the first two rows check the same uid, 0.
    const uid_t other = own == kAttacker ? kVictim : kAttacker;
    const struct {
        const char* what;
        std::optional<http::PeerAccount> peer;  // absent: no connection
        bool allowed;
    } cases[] = {
        {"the registry's account", local_peer(own), true},
        {"root", local_peer(0), true},
        {"another account", local_peer(other), false},
        {"no owner found", local_peer(std::nullopt), false},
        {"an address that could not be read", http::PeerAccount{.other = true, .address = ""}, false},
        {"another machine", http::PeerAccount{.uid = own, .address = "192.0.2.7"}, false},
        {"no connection", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        // Points into the cases array, which outlives the request. An absent peer leaves the
        // pointer as the Request was constructed.
        if (c.peer) request.peer = &*c.peer;
        EXPECT_EQ(registry_account(request), c.allowed);
    }
    const http::PeerAccount peer = local_peer(other);
    http::Request request;
    request.peer = &peer;
    // Both refusals must carry the same status and text, so a client sees one kind of answer
    // whichever rule stopped it.
    for (const http::Response& answer : {refused_cors_change(request), refused_port(request)}) {
        EXPECT_EQ(answer.status, 403u);
        EXPECT_EQ(answer.body, http::kOtherAccountRefusal);
    }
}

// A socket of this process listening on 127.0.0.1 at a port the kernel chose.
class OwnListener {
public:
    // Any failing step leaves port_ at 0, which the test asserts against, because a constructor
    // has no result to return. The zeroed sin_port asks the kernel for a free port, so parallel
    // runs do not collide.
    OwnListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Read and written by getsockname: the buffer size going in, the size of the address
        // coming out.
        socklen_t length = sizeof at;
        // The short circuit keeps the order: getsockname can report the chosen port only after
        // bind has assigned it, and it overwrites the port in at.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        port_ = ntohs(at.sin_port);
    }
    ~OwnListener() {
        // A failed socket call leaves -1 here, which must not be passed to close.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor and close it a second time, perhaps after the number
    // had been given to another file.
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(RegistrationPort, IsJudgedOnTheKernelsListeningSockets) {
    const OwnListener own;
    // Stops here when no socket could be set up, as port 0 would make the lookups below
    // meaningless.
    ASSERT_NE(own.port(), 0);
    const std::string port = std::to_string(own.port());
    EXPECT_EQ(test::run_awaitable(owner_of_port("127.0.0.1", own.port())), ::geteuid());
    EXPECT_EQ(test::run_awaitable(owner_of_port("::ffff:127.0.0.1", own.port())), ::geteuid());
    EXPECT_EQ(test::run_awaitable(owner_of_port("127.0.0.2", own.port())), std::nullopt);

    // This process owns the socket; a peer of another account (the suite
    // runs as root, so any account but root) may not name it, nor any port
    // that is not a plain number; root may name any.
    const uid_t other = ::geteuid() == kAttacker ? kVictim : kAttacker;
    // Root passes even with "http" as its port, so its rows do not depend on the port text being
    // valid. For the other uid, "+80", "0" and "65536" are refused as text: a port has to be bare
    // digits from 1 to 65535.
    const struct {
        const char* what;
        std::optional<uid_t> uid;
        std::string api_ip;
        std::string api_port;
        bool taken;
    } cases[] = {
        {"root names any port", 0, "127.0.0.1", "1", true},
        {"root names any text", 0, "", "http", true},
        {"another account", other, "127.0.0.1", port, false},
        {"another account, by name", other, "localhost", port, false},
        {"another account, bracketed", other, "[::ffff:127.0.0.1]", port, false},
        {"no owner found", std::nullopt, "127.0.0.1", port, false},
        {"not a number", other, "127.0.0.1", "http", false},
        {"a sign", other, "127.0.0.1", "+80", false},
        {"zero", other, "127.0.0.1", "0", false},
        {"too large", other, "127.0.0.1", "65536", false},
        {"an empty address", other, "", port, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the request that points at it, so it is destroyed after it.
        const http::PeerAccount peer = local_peer(c.uid);
        http::Request request;
        request.peer = &peer;
        commons::AgentRequest agent;
        agent.api_ip = c.api_ip;
        agent.api_port = c.api_port;
        EXPECT_EQ(test::run_awaitable(may_name_port(request, agent)), c.taken);
    }
    // A peer elsewhere is not judged here, as for its name.
    const http::PeerAccount elsewhere{.uid = other, .address = "192.0.2.7"};
    http::Request request;
    request.peer = &elsewhere;
    commons::AgentRequest agent;
    agent.api_ip = "127.0.0.1";
    agent.api_port = port;
    // The same uid, address and port were refused above for a local peer, so the missing local
    // flag is what changes the result.
    EXPECT_TRUE(test::run_awaitable(may_name_port(request, agent)));
}

// A peer elsewhere names no address of this machine for its API (whatever
// the spelling) nor one of its own non-loopback addresses for its card-access
// service; every other peer is judged by its account instead.
TEST(RegistrationAddress, FromElsewhereNamesNoAddressOfThisMachine) {
    const struct {
        const char* what;
        std::string api_ip;
        std::string sandbox_ip;
        bool refused;
    } cases[] = {
        {"loopback", "127.0.0.1", "localhost", true},
        {"another loopback address", "127.9.8.7", "localhost", true},
        {"IPv6 loopback", "::1", "localhost", true},
        {"IPv6 loopback, bracketed", "[::1]", "localhost", true},
        {"IPv4-mapped loopback", "::ffff:127.0.0.1", "localhost", true},
        {"IPv4-mapped loopback, bracketed", "[::ffff:127.0.0.1]", "localhost", true},
        {"the name of loopback", "localhost", "localhost", true},
        {"the unspecified address", "0.0.0.0", "localhost", true},
        {"the unspecified IPv6 address", "::", "localhost", true},
        {"an address elsewhere", "192.0.2.7", "localhost", false},
        {"an address elsewhere, its service on loopback", "192.0.2.7", "127.0.0.1", false},
        {"a service at the unspecified address", "192.0.2.7", "0.0.0.0", true},
        {"an empty address", "", "", false},
        {"a name that does not resolve", "no-such-host.invalid", "localhost", false},
    };
    const http::PeerAccount elsewhere{.address = "192.0.2.7"};
    // Differs from elsewhere by being local, and must get false for every row, including those
    // refused to the remote peer.
    const http::PeerAccount local{.local = true, .uid = ::geteuid(), .address = "127.0.0.1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        commons::AgentRequest agent;
        agent.api_ip = c.api_ip;
        agent.sandbox_ip = c.sandbox_ip;
        http::Request request;
        request.peer = &elsewhere;
        EXPECT_EQ(test::run_awaitable(names_this_machine(request, agent)), c.refused);
        // The same agent is asked about again with only the peer replaced, so the addresses cannot
        // account for a different answer.
        request.peer = &local;
        EXPECT_FALSE(test::run_awaitable(names_this_machine(request, agent)));
        request.peer = nullptr;
        EXPECT_FALSE(test::run_awaitable(names_this_machine(request, agent)));
    }
}

// A registration from elsewhere leaves its port to no account: it is called
// only while its address reaches elsewhere. Root's is called as it stands.
TEST(RegistrationAddress, AnEntryFromElsewhereIsCalledOnlyWhileItsAddressIsElsewhere) {
    const http::PeerAccount elsewhere{.address = "192.0.2.7"};
    const http::PeerAccount root{.local = true, .uid = 0, .address = "127.0.0.1"};
    http::Request request;
    request.peer = &elsewhere;
    // The claim records the peer's address and leaves the account empty, since a uid of this
    // machine says nothing about a remote sender.
    EXPECT_EQ(port_claim_of(request), (PortClaim{.account = std::nullopt, .elsewhere = true, .from = "192.0.2.7"}));
    request.peer = &root;
    // Root's claim equals a default-constructed one, which is why PortClaim{} stands for root in
    // the loop below.
    EXPECT_EQ(port_claim_of(request), PortClaim{});
    // One point in time shared by all calls below, not a new allowance for each. The steady clock
    // keeps it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    commons::AgentValue agent;
    agent.api_port = "4444";
    for (const std::string address : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(address);
        agent.api_ip = address;
        // The next two checks use the same agent and differ only in the claim: a local address
        // fails the claim from elsewhere and passes the default one.
        EXPECT_FALSE(test::run_awaitable(port_still_owned(agent, PortClaim{.elsewhere = true}, deadline)));
        EXPECT_TRUE(test::run_awaitable(port_still_owned(agent, PortClaim{}, deadline)));
    }
    agent.api_ip = "192.0.2.7";
    // Holds although this test sets up no listener on port 4444: for a claim from elsewhere the
    // address decides, not a socket table.
    EXPECT_TRUE(test::run_awaitable(port_still_owned(agent, PortClaim{.elsewhere = true}, deadline)));
}

}  // namespace
}  // namespace vrk::registry
