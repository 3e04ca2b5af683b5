// A registration's addresses: what is an address, the URL a call is built
// from, and how many guests the store takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "registry/reg_address.hpp"
#include "registry/reg_calls.hpp"
#include "registry/reg_entries.hpp"
#include "registry/reg_guard.hpp"
#include "registry/reg_impl_models.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::registry {
namespace {

// Checks the rules that stand between a registration's stored texts and an outgoing call. The host
// and port texts are judged first, then joined into a URL, then resolved by call_target into
// socket addresses that must agree with the entry's PortClaim. The later tests run AgentStore
// through SharedRegState, whose change and read hand the store to a callback, and follow how guest
// entries use up and free the room that GuestBounds allows. Those tests keep one store from start
// to end, so each expectation there depends on the additions and removals before it.
TEST(InstanceAddress, AnIpLiteralOrAHostNameAndNothingElse) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const struct {
        const char* what;
        std::string text;
        bool address;
    } cases[] = {
        {"IPv4", "127.0.0.1", true},
        {"IPv4 elsewhere", "192.0.2.7", true},
        {"IPv6", "::1", true},
        {"IPv6 in brackets", "[::1]", true},
        {"IPv4-mapped IPv6", "::ffff:127.0.0.1", true},
        {"IPv4-mapped IPv6 in brackets", "[::ffff:10.0.0.1]", true},
        {"full IPv6", "fd00:0:0:0:0:0:0:2", true},
        {"a name", "localhost", true},
        {"a dotted name", "box-1.example.org", true},
        {"a name with its root dot", "box.example.org.", true},
        {"digits as a name (resolved, then judged)", "127.1", true},
        {"a label of 63", label63, true},
        {"a name of 253", name253, true},
        {"empty", "", false},
        {"a port", "127.0.0.1:29001", false},
        {"a port and a path", "127.0.0.1:29001/", false},
        {"a name, a port and a path", "localhost:29001/", false},
        {"IPv6 with a port", "[::1]:29001", false},
        {"IPv6 with a port and a path", "[::1]:29001/", false},
        {"a query", "127.0.0.1:29001/clipboard?x=", false},
        {"a path", "box/x", false},
        {"a query alone", "box?x", false},
        {"a fragment", "box#x", false},
        {"a user part", "user@box", false},
        {"a blank", "box x", false},
        {"a leading blank", " box", false},
        {"a tab", "box\t", false},
        {"a line feed", "box\n", false},
        {"a percent-escape", "bo%78", false},
        {"a zone", "fe80::1%eth0", false},
        {"a zone in brackets", "[fe80::1%25eth0]", false},
        {"unclosed brackets", "[::1", false},
        {"brackets round IPv4", "[127.0.0.1]", false},
        {"brackets round a name", "[box]", false},
        {"empty brackets", "[]", false},
        {"an empty label", "box..org", false},
        {"a leading dot", ".box", false},
        {"two root dots", "box..", false},
        {"a leading hyphen", "-box", false},
        {"a trailing hyphen", "box-.org", false},
        {"an underscore", "my_box", false},
        {"a label of 64", std::string(64, 'a'), false},
        {"a name of 254", name253 + "b", false},
        {"a non-ASCII letter", "b\xC3\xB6x", false},
        {"a NUL", std::string("box\0x", 5), false},
        {"a scheme", "http://box", false},
        {"a backslash", "box\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_instance_address(c.text), c.address) << c.text;
    }
    // Brackets are dropped to give the bare host, and a text without them comes back unchanged.
    // Callers may therefore pass either spelling of an IPv6 literal.
    EXPECT_EQ(instance_host("[::1]"), "::1");
    EXPECT_EQ(instance_host("::1"), "::1");
    EXPECT_EQ(instance_host("box.example.org"), "box.example.org");
}

// The whole text must be the number: a sign, an inner blank, a leading zero or trailing text gives
// nullopt instead of a partly read value. 65535 is the last that fits, so "65536" is refused and
// does not wrap to 0.
TEST(InstanceAddress, APortIsADecimalNumberFromOneTo65535) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"1", 1},          {"51001", 51001}, {"65535", 65535},     {"0", std::nullopt},     {"65536", std::nullopt},
        {"080", std::nullopt}, {"+80", std::nullopt}, {"80/", std::nullopt}, {"80?x", std::nullopt}, {"", std::nullopt},
        {"8 0", std::nullopt}, {"123456", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(instance_port(c.text), c.port) << c.text;
}

// A bare IPv6 literal gains brackets, since its colons would otherwise run into the port, and a
// bracketed one does not get a second pair. The path is taken as it stands: "%2F" must not become
// "%252F", so encoding is the caller's work. A host that is no address yields no URL at all, even
// where pasting the parts together would give a readable one.
TEST(InstanceAddress, TheCallsUrlIsBuiltFromItsParts) {
    commons::AgentValue agent;
    agent.api_port = "29001";
    const struct {
        std::string api_ip;
        std::string path;
        std::optional<std::string> url;
    } cases[] = {
        {"127.0.0.1", "/clipboard", "https://127.0.0.1:29001/clipboard"},
        {"::1", "/clipboard", "https://[::1]:29001/clipboard"},
        {"[::1]", "/ru/a%2Fb", "https://[::1]:29001/ru/a%2Fb"},
        {"box.example.org", "/event/ds-ping", "https://box.example.org:29001/event/ds-ping"},
        {"127.0.0.1:29001/", "/clipboard", std::nullopt},
        {"127.0.0.1:29001/clipboard?x=", "/clipboard", std::nullopt},
        {"user@box", "/clipboard", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the host changes from case to case; the port stays "29001", so a nullopt here is
        // due to the host alone.
        agent.api_ip = c.api_ip;
        EXPECT_EQ(instance_url(true, agent, c.path), c.url) << c.api_ip;
    }
    agent.api_ip = "box";
    // The first argument picks the scheme: true gives https, false http.
    EXPECT_EQ(instance_url(false, agent, "/clipboard"), "http://box:29001/clipboard");
    // The host is now the valid "box", so each refusal in this loop comes from the port text.
    for (const std::string port : {"29001/", "0", "x", ""}) {
        agent.api_port = port;
        EXPECT_EQ(instance_url(true, agent, "/clipboard"), std::nullopt) << port;
    }
}

// Writes an address as host:port, with brackets round IPv6, so that a test can compare it with a
// plain string. A family other than AF_INET is read as IPv6, so only these two may be passed.
std::string text_of(const sockaddr_storage& address) {
    // INET6_ADDRSTRLEN is the longer of the two text sizes and so holds either family, with the
    // closing NUL.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// A call goes where it was judged to go: an account's entry to the address
// whose listening socket is that account's, and no other the name has; a
// guest's to the addresses judged elsewhere; an entry whose address is no
// address nowhere.
TEST(CallTargets, TheCallGoesToTheAddressJudged) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The zeroed struct leaves sin_port at 0, which asks the kernel for a free port at bind; a
    // fixed number could clash with another process.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Reads back the port the kernel chose, still in network byte order, hence the ntohs below.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));
    // One point in time is shared by all the calls below, so the 30 seconds cover them together
    // and do not start anew for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    commons::AgentValue agent;
    agent.api_port = port;
    // The socket was opened by this process, so its effective user is the account that the claim
    // must name.
    const PortClaim own{.account = ::geteuid()};
    // "localhost" names ::1 too; only the IPv4 socket is the account's.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        agent.api_ip = name;
        const CallTarget target = test::run_awaitable(call_target(agent, own, deadline));
        EXPECT_EQ(target.refused, CallTarget::Refusal::none);
        // Stops the test here, as the next line reads element 0. The size also shows that the
        // second address of "localhost" was left out.
        ASSERT_EQ(target.addresses.size(), 1u);
        EXPECT_EQ(text_of(target.addresses[0]), "127.0.0.1:" + port);
    }
    agent.api_ip = "localhost";
    // Same name, same port, same socket: only the account in the claim is one off, and that is
    // enough to refuse the call.
    EXPECT_EQ(test::run_awaitable(call_target(agent, PortClaim{.account = ::geteuid() + 1}, deadline)).refused,
              CallTarget::Refusal::port_changed_owner);
    // A guest's claim is the opposite case: its host must not lead back here, so "localhost" is
    // refused although something listens on the port.
    const PortClaim guest{.elsewhere = true, .from = "192.0.2.7"};
    EXPECT_EQ(test::run_awaitable(call_target(agent, guest, deadline)).refused, CallTarget::Refusal::now_this_machine);
    agent.api_ip = "192.0.2.7";
    const CallTarget away = test::run_awaitable(call_target(agent, guest, deadline));
    EXPECT_EQ(away.refused, CallTarget::Refusal::none);
    ASSERT_EQ(away.addresses.size(), 1u);
    EXPECT_EQ(text_of(away.addresses[0]), "192.0.2.7:" + port);
    for (const std::string& text : {"127.0.0.1:" + port + "/", "localhost:" + port + "/", "[::1]:" + port + "/",
                                   "127.0.0.1:" + port + "/clipboard?x="}) {
        agent.api_ip = text;
        // An account's claim, a guest's and an empty one all get the same refusal, so a bad
        // address text is reported as such whatever the claim says.
        for (const PortClaim& claim : {own, guest, PortClaim{}})
            EXPECT_EQ(test::run_awaitable(call_target(agent, claim, deadline)).refused,
                      CallTarget::Refusal::not_an_address)
                << text;
    }
    ::close(fd);
}

// Guests are bounded from one address and in all; the machine's own entries
// are not counted, and a guest's own entry is not counted against itself.
TEST(GuestBoundsOfTheStore, FromOneAddressAndInAll) {
    // The bounds are small enough to reach by hand: two guests from one address, three in all.
    SharedRegState state(100, 1u << 20, GuestBounds{.per_address = 2, .in_all = 3});
    const auto guest = [](std::string from) { return PortClaim{.elsewhere = true, .from = std::move(from)}; };
    // Registers a user the way the bounds expect and answers whether it was taken. The room check,
    // the put and the claim happen inside one change callback, so they work on the same view of
    // the store.
    const auto add = [&state](const std::string& user, const PortClaim& claim) {
        return state.change([&](AgentStore& store) {
            const std::string key = get_vrk_user_host_id(user);
            // Asked before anything is written, so a refused guest leaves no entry behind. Claims
            // that are not from elsewhere skip the question.
            if (claim.elsewhere && !store.has_guest_room(key, claim.from)) return false;
            commons::AgentValue value;
            value.username = user;
            // An entry already there is kept and only its claim is set again; a null from put
            // means that the store did not take the new one.
            if (store.find(key) == nullptr && store.put(key, value) == nullptr) return false;
            return store.set_port_claim(key, claim);
        });
    };
    EXPECT_TRUE(add("a", guest("192.0.2.1")));
    EXPECT_TRUE(add("b", guest("192.0.2.1")));
    EXPECT_FALSE(add("c", guest("192.0.2.1"))) << "a third from one address";
    // The address already has its two guests, a and b, but a is one of them, so its renewal adds
    // nothing to the count.
    EXPECT_TRUE(add("a", guest("192.0.2.1"))) << "a guest registering again";
    EXPECT_TRUE(add("c", guest("192.0.2.2")));
    EXPECT_FALSE(add("d", guest("192.0.2.3"))) << "a fourth in all";
    // Ten entries, well past both bounds, go in while the guests are at their limit.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(add("own" + std::to_string(i), PortClaim{.account = 1000u + i}));
    EXPECT_TRUE(add("root", PortClaim{}));
    // A user's entry a guest would take over counts as a guest.
    EXPECT_FALSE(add("own0", guest("192.0.2.4")));
    // One that leaves, or becomes the machine's own again, makes room.
    EXPECT_TRUE(add("b", PortClaim{.account = 2000}));
    // With b the machine's own again, a and c remain, so d is the third.
    EXPECT_TRUE(add("d", guest("192.0.2.3")));
    state.change([](AgentStore& store) { return store.erase(get_vrk_user_host_id("c")); });
    EXPECT_TRUE(add("e", guest("192.0.2.1")));
    EXPECT_EQ(state.read([](const AgentStore& store, std::uint64_t) { return store.guests(); }), 3u);
}

// note_unreached answers the length of the current run of failures for a key: 1, then 2, then 1
// again after note_reached. A key that is not stored answers 0, which no real run can give.
TEST(GuestBoundsOfTheStore, PassesRunningThatCouldNotReachAreCountedUntilOneDoes) {
    SharedRegState state;
    const std::string key = get_vrk_user_host_id("g");
    state.change([&](AgentStore& store) {
        store.put(key, commons::AgentValue{});
        return store.set_port_claim(key, PortClaim{.elsewhere = true, .from = "192.0.2.1"});
    });
    const auto unreached = [&] { return state.change([&](AgentStore& store) { return store.note_unreached(key); }); };
    EXPECT_EQ(unreached(), 1u);
    EXPECT_EQ(unreached(), 2u);
    state.change([&](AgentStore& store) {
        store.note_reached(key);
        return 0;
    });
    EXPECT_EQ(unreached(), 1u);
    EXPECT_EQ(state.change([](AgentStore& store) { return store.note_unreached("no such key"); }), 0u);
    // The bounds the settings give here: 32 guests from one address, 256 in all.
    EXPECT_EQ(GuestBounds::from_settings().per_address, 32u);
    EXPECT_EQ(GuestBounds::from_settings().in_all, 256u);
}

}  // namespace
}  // namespace vrk::registry
