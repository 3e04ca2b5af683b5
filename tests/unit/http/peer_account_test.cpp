#include "http/peer_account.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http/call_addresses.hpp"
#include "http/peer_connections.hpp"
#include "loopback_sockets.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace vrk::http {
namespace {

constexpr uid_t kOtherUid = 65534;

// A loopback connection of this process: its listener and both ends.
struct Connection {
    Socket listener;
    Socket client;
    Socket accepted;
};

// Nothing when the host has no such loopback; a failed connection fails the test.
std::optional<Connection> connect_on(const Family& family) {
    sockaddr_storage bound;
    auto listener = listen_on(family, bound);
    if (!listener) return std::nullopt;
    Socket client = connect_to(bound);
    EXPECT_GE(client.get(), 0);
    Socket accepted(::accept(listener->get(), nullptr, nullptr));
    EXPECT_GE(accepted.get(), 0);
    if (client.get() < 0 || accepted.get() < 0) return std::nullopt;
    return Connection{std::move(*listener), std::move(client), std::move(accepted)};
}

// Both lookups of the accepted connection `fd`, which must agree.
std::optional<uid_t> owner(int fd) {
    ConnectionEnds ends;
    EXPECT_TRUE(connection_ends(fd, ends));
    EXPECT_TRUE(is_loopback_address(ends.peer));
    const auto by_netlink = peer_owner_by_netlink(ends);
    const auto by_proc = peer_owner_by_proc(ends);
    EXPECT_EQ(by_netlink, by_proc);
    return by_netlink;
}

TEST(PeerAccount, OwnSocketIsOwnUid) {
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        sockaddr_storage bound;
        auto listener = listen_on(family, bound);
        if (!listener) continue;  // no such loopback here
        const Socket client = connect_to(bound);
        ASSERT_GE(client.get(), 0);
        const Socket accepted(::accept(listener->get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        EXPECT_EQ(owner(accepted.get()), ::geteuid());
        // The connection's own end, seen from the client, is ours too: the
        // lookup names the other end's socket, not the one asked about.
        EXPECT_EQ(owner(client.get()), ::geteuid());
    }
}

// The peer is a child that switched to another uid before connecting; it
// holds its socket open until the parent has looked.
TEST(PeerAccount, SocketOfAnotherUidIsThatUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        sockaddr_storage bound;
        auto listener = listen_on(family, bound);
        if (!listener) continue;
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
                ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
                ::_exit(2);
            const int fd = ::socket(bound.ss_family, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&bound), size_of(bound)) != 0) ::_exit(3);
            char byte;
            (void)::read(release[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(release[0]);
        const Socket accepted(::accept(listener->get(), nullptr, nullptr));
        EXPECT_GE(accepted.get(), 0);
        if (accepted.get() >= 0) {
            EXPECT_EQ(owner(accepted.get()), kOtherUid);
        }
        ::close(release[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A client that has closed its socket owns nothing any more: the kernel keeps
// the closed socket for a while and names uid 0 for the remnant.
TEST(PeerAccount, ClosedPeerSocketHasNoOwner) {
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        auto connection = connect_on(family);
        if (!connection) continue;
        connection->client.reset();
        EXPECT_EQ(owner(connection->accepted.get()), std::nullopt);
    }
}

// The kernel's answer on a socket its client has closed is final: it says
// the socket has no owner (closed, its remnant kept a while) or is gone (a
// reset ends it at once), and nothing is left for the tables to tell.
TEST(PeerAccount, NetlinkAnswersForAClosedPeer) {
    const struct {
        const char* name;
        bool reset;
    } closes[] = {{"closed", false}, {"reset", true}};
    for (const auto& family : kFamilies) {
        for (const auto& close : closes) {
            SCOPED_TRACE(std::string(family.name) + " " + close.name);
            auto connection = connect_on(family);
            if (!connection) continue;
            Socket& client = connection->client;
            ConnectionEnds ends;
            ASSERT_TRUE(connection_ends(connection->accepted.get(), ends));
            const auto live = ask_peer_owner_by_netlink(ends);
            EXPECT_TRUE(live.answered);
            EXPECT_EQ(live.uid, ::geteuid());
            if (close.reset) {
                const linger now{1, 0};
                ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
            }
            client.reset();
            const auto gone = ask_peer_owner_by_netlink(ends);
            EXPECT_TRUE(gone.answered);
            EXPECT_EQ(gone.uid, std::nullopt);
            EXPECT_EQ(peer_owner_by_netlink(ends), std::nullopt);
        }
    }
}

// The kernel's answer to one exact lookup, as the lookup reads it. The
// kernel reports a socket as it finds it, and one that is being destroyed
// meanwhile (the client's orphan, ended by the last ACK of its close) comes
// back closed with its own port already given back.
TEST(PeerAccount, LookupAnswers) {
    const End peer{AF_INET, {htonl(0x7F000001)}, 40001};
    const End local{AF_INET, {htonl(0x7F000001)}, 8080};
    constexpr uid_t kOwner = 1234;
    struct Answer {
        nlmsghdr header;
        union {
            inet_diag_msg socket;
            nlmsgerr error;
        };
    };
    const auto socket_answer = [&](std::uint8_t state, std::uint16_t own_port, std::uint16_t remote_port,
                                   std::uint32_t inode) {
        Answer answer{};
        answer.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
        answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        answer.socket.idiag_family = AF_INET;
        answer.socket.idiag_state = state;
        answer.socket.id.idiag_sport = htons(own_port);
        answer.socket.id.idiag_dport = htons(remote_port);
        answer.socket.idiag_uid = kOwner;
        answer.socket.idiag_inode = inode;
        return answer;
    };
    const auto error_answer = [](int error) {
        Answer answer{};
        answer.header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
        answer.header.nlmsg_type = NLMSG_ERROR;
        answer.error.error = -error;
        return answer;
    };
    const struct {
        const char* name;
        Answer answer;
        bool netlink_known;
        PeerSocket expected;
    } cases[] = {
        {"held by a process", socket_answer(TCP_ESTABLISHED, 40001, 8080, 77), false, {true, true, kOwner}},
        {"an orphan", socket_answer(TCP_FIN_WAIT1, 40001, 8080, 0), false, {true, true, {}}},
        {"a time-wait remnant", socket_answer(TCP_TIME_WAIT, 40001, 8080, 0), false, {true, true, {}}},
        {"destroyed as it was reported", socket_answer(TCP_CLOSE, 0, 8080, 0), false, {true, true, {}}},
        {"another connection", socket_answer(TCP_ESTABLISHED, 40002, 8080, 77), true, {}},
        {"a listener on the peer's port", socket_answer(TCP_LISTEN, 40001, 0, 77), true, {}},
        {"a listener being closed", socket_answer(TCP_CLOSE, 0, 0, 77), true, {}},
        {"no port, not closed", socket_answer(TCP_ESTABLISHED, 0, 8080, 77), true, {}},
        {"no such socket", error_answer(ENOENT), true, {true, false, {}}},
        {"no such socket, netlink never answered here", error_answer(ENOENT), false, {}},
        {"another error", error_answer(EINVAL), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = std::as_bytes(std::span(&c.answer, 1));
        const std::span<const char> answer(reinterpret_cast<const char*>(bytes.data()), c.answer.header.nlmsg_len);
        const PeerSocket got = read_lookup_answer(answer, peer, local, c.netlink_known);
        EXPECT_EQ(got.answered, c.expected.answered);
        EXPECT_EQ(got.found, c.expected.found);
        EXPECT_EQ(got.uid, c.expected.uid);
        // A cut answer is no answer.
        EXPECT_FALSE(read_lookup_answer(answer.first(answer.size() - 1), peer, local, c.netlink_known).answered);
    }
}

// The lookup of a connection: a client that closed before it was looked up
// is answered by netlink, without reading the tables.
TEST(PeerAccount, ConnectionOfAClosedClientIsNotLookedUpInTheTables) {
    test::LogCapture capture("vrk_api=debug");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const struct {
        const char* name;
        bool close;
    } cases[] = {{"open", false}, {"closed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        boost::asio::ip::tcp::socket accepted = acceptor.accept();
        if (c.close) client.close();
        const PeerAccount peer = test::run_awaitable(look_up_peer(accepted));
        EXPECT_TRUE(peer.local);
        EXPECT_EQ(peer.other, c.close);
        EXPECT_EQ(peer.uid, c.close ? std::nullopt : std::optional<uid_t>(::geteuid()));
    }
    EXPECT_EQ(capture.text().find("peer looked up in the TCP tables"), std::string::npos) << capture.text();
}

// A listening socket of this account and one of another account's child, as
// netlink and the tables list them.
TEST(PeerAccount, ListeningSockets) {
    // The listings name every socket of the machine on a port number; another
    // program may listen on the same number at another address or family. No
    // other socket can take the exact address of this test's listeners (none
    // sets SO_REUSEPORT), so the address tells its own from theirs.
    const auto at = [](const std::vector<ListeningSocket>& found, const sockaddr_storage& address) {
        std::vector<ListeningSocket> same;
        for (const auto& listener : found)
            if (listener.address.ss_family == address.ss_family &&
                std::memcmp(&listener.address, &address, size_of(address)) == 0)
                same.push_back(listener);
        return same;
    };
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        sockaddr_storage bound;
        auto listener = listen_on(family, bound);
        if (!listener) continue;
        const unsigned short port = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
        const Socket client = connect_to(bound);  // a connected socket on the port is no listener
        ASSERT_GE(client.get(), 0);
        const auto by_netlink = listeners_by_netlink(port);
        ASSERT_TRUE(by_netlink.has_value());
        const auto by_proc = listeners_by_proc(port);
        // Each names the socket's inode, the name a process's descriptor shows.
        struct stat own_socket {};
        ASSERT_EQ(::fstat(listener->get(), &own_socket), 0);
        for (const auto* listed : {&*by_netlink, &by_proc}) {
            const auto found = at(*listed, bound);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].uid, ::geteuid());
            EXPECT_EQ(found[0].inode, own_socket.st_ino);
        }
        // The client's own port has no listener.
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length), 0);
        const unsigned short client_port = ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
        const auto none = listeners_by_netlink(client_port);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(at(*none, own).empty());
        EXPECT_TRUE(at(listeners_by_proc(client_port), own).empty());
    }

    // An IPv6-only wildcard listener says so.
    for (const int v6only : {0, 1}) {
        SCOPED_TRACE(v6only);
        Socket listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) break;
        ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
        sockaddr_storage bound = address_of({"", AF_INET6, "::"}, 0);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), size_of(bound)), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        socklen_t length = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        const unsigned short port = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
        const auto listed = listeners_by_netlink(port);
        ASSERT_TRUE(listed.has_value());
        const auto found = at(*listed, bound);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].v6only, v6only == 1);
    }

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(2);
        sockaddr_storage address;
        auto theirs = listen_on(kFamilies[0], address);
        if (!theirs) ::_exit(3);
        if (::write(ready[1], &address, sizeof address) != static_cast<ssize_t>(sizeof address)) ::_exit(4);
        char byte;
        (void)::read(release[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    sockaddr_storage theirs{};
    const bool told = ::read(ready[0], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs);
    EXPECT_TRUE(told);
    if (told) {
        const unsigned short port = ntohs(reinterpret_cast<const sockaddr_in&>(theirs).sin_port);
        const auto by_netlink = listeners_by_netlink(port);
        ASSERT_TRUE(by_netlink.has_value());
        for (const auto& found : {at(*by_netlink, theirs), at(listeners_by_proc(port), theirs)}) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].uid, kOtherUid);
        }
    }
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerAccount, LoopbackAddresses) {
    const struct {
        int family;
        const char* address;
        bool loopback;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},     {AF_INET, "127.255.3.4", true},      {AF_INET, "128.0.0.1", false},
        {AF_INET, "10.0.0.1", false},     {AF_INET, "0.0.0.0", false},         {AF_INET6, "::1", true},
        {AF_INET6, "::", false},          {AF_INET6, "::2", false},            {AF_INET6, "::ffff:127.0.0.9", true},
        {AF_INET6, "::ffff:10.0.0.1", false}, {AF_INET6, "fe80::1", false}, {AF_INET6, "::127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = address_of({"", c.family, c.address}, 443);
        EXPECT_EQ(is_loopback_address(address), c.loopback);
    }
}

// An end as the kernel matches it: an IPv4-mapped address is the IPv4 one,
// whatever the family it came in.
TEST(PeerAccount, EndsFoldIPv4MappedAddresses) {
    const struct {
        int family;
        const char* address;
        int folded_family;  // 0: no end
        const char* folded;
    } cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET, "0.0.0.0", AF_INET, "0.0.0.0"},
        {AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::ffff:0.0.0.0", AF_INET, "0.0.0.0"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::127.0.0.1", AF_INET6, "::127.0.0.1"},
        {AF_INET6, "fe80::1", AF_INET6, "fe80::1"},
        {AF_UNIX, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage address{};
        if (c.family == AF_UNIX)
            address.ss_family = AF_UNIX;
        else
            address = address_of({"", c.family, c.address}, 8443);
        const auto end = end_of(address);
        if (c.folded_family == 0) {
            EXPECT_FALSE(end.has_value());
            continue;
        }
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, *end_of(address_of({"", c.folded_family, c.folded}, 8443)));
        EXPECT_EQ(end->family, c.folded_family);
        EXPECT_EQ(end->port, 8443);
    }
}

// "127.0.0.1:8443", "[::1]:8443".
std::string text_of(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// The addresses of a name as the system resolver answers a call's lookup:
// any family, stream sockets, no flags, in its order.
std::optional<std::vector<std::string>> system_answer(const char* host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<std::string> out;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, at->ai_addrlen);
        out.push_back(text_of(address));
    }
    ::freeaddrinfo(found);
    return out;
}

// What call_addresses answers, as texts; absent with the reason when none.
struct Lookup {
    std::optional<std::vector<std::string>> texts;
    std::string error;
};

boost::asio::awaitable<Lookup> look_up(std::string host, std::uint16_t port,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto call = call_addresses(std::move(host), port, deadline);
    const auto found = co_await std::move(call);
    if (!found) co_return Lookup{std::nullopt, found.error()};
    std::vector<std::string> texts;
    for (const auto& address : *found) texts.push_back(text_of(address));
    co_return Lookup{std::move(texts), {}};
}

TEST(PeerAccount, CallAddressesAreTheLiteralOrTheResolversAnswer) {
    constexpr std::uint16_t kPort = 8443;
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const struct {
        const char* host;
        std::optional<std::vector<std::string>> expected;  // absent: as the system resolver answers
    } cases[] = {
        {"127.0.0.1", std::vector<std::string>{"127.0.0.1:8443"}},
        {"::1", std::vector<std::string>{"[::1]:8443"}},
        // A literal stands as it is: an IPv4-mapped one stays IPv6.
        {"::ffff:127.0.0.1", std::vector<std::string>{"[::ffff:127.0.0.1]:8443"}},
        // Names, and forms only the resolver reads.
        {"localhost", std::nullopt},
        {"127.1", std::nullopt},
        // No host names: the resolver refuses them without asking anyone.
        {"no such host", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& c : cases) {
        for (const bool bounded : {false, true}) {
            SCOPED_TRACE(std::string(c.host) + (bounded ? " with a deadline" : ""));
            const auto expected = c.expected ? c.expected : system_answer(c.host, kPort);
            const Lookup found =
                test::run_awaitable(look_up(c.host, kPort, bounded ? std::optional(later) : std::nullopt));
            EXPECT_EQ(found.texts, expected) << found.error;
            if (!found.texts) {
                EXPECT_TRUE(found.error.starts_with("cannot resolve: ")) << found.error;
            }
        }
    }
    // A name of this machine resolves; one the resolver refuses does not.
    EXPECT_TRUE(system_answer("localhost", kPort).has_value());
    EXPECT_FALSE(system_answer("no such host", kPort).has_value());
}

// The kernel's table read as it writes it: words of the address in memory
// order, ports in hexadecimal, uid in the eighth column, inode in the tenth.
TEST(PeerAccount, ProcTables) {
    const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const test::TempDir temp;
    const std::string dir = temp.path().string();
    const auto write = [&](const char* name, const std::string& rows) {
        FILE* file = std::fopen((dir + "/" + name).c_str(), "w");
        std::fputs(header, file);
        std::fputs(rows.c_str(), file);
        std::fclose(file);
    };
    // 127.0.0.1:50000 -> 127.0.0.1:8443 owned by 1600; the server's own row beside it.
    write("tcp",
          "   0: 0100007F:20FB 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1500        0 111 1\n"
          "   1: 0100007F:C350 0100007F:20FB 01 00000000:00000000 00:00000000 00000000  1600        0 222 1\n"
          "   2: 0100007F:C351 0100007F:20FB 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n");
    // [::1]:50000 -> [::1]:8443 owned by 1700; ::ffff:127.0.0.1:50002 -> 127.0.0.1:8443 owned by 1800.
    write("tcp6",
          "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:20FB 01 "
          "00000000:00000000 00:00000000 00000000  1700        0 333 1\n"
          "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:20FB 01 "
          "00000000:00000000 00:00000000 00000000  1800        0 444 1\n");
    const auto ends = [](const Family& family, unsigned short peer, unsigned short local) {
        return ConnectionEnds{address_of(family, local), address_of(family, peer)};
    };
    const Family v4{"", AF_INET, "127.0.0.1"};
    const Family v6{"", AF_INET6, "::1"};
    const Family mapped{"", AF_INET6, "::ffff:127.0.0.1"};
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 50000, 8443), dir), 1600u);
    EXPECT_EQ(peer_owner_by_proc(ends(v6, 50000, 8443), dir), 1700u);
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 50002, 8443), dir), 1800u);      // an IPv6 socket reached us over IPv4
    EXPECT_EQ(peer_owner_by_proc(ends(mapped, 50000, 8443), dir), 1600u);  // seen by a dual-stack listener
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 50001, 8443), dir), std::nullopt);  // closed: no process holds it
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 50003, 8443), dir), std::nullopt);  // no such row
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 50000, 8443), dir + "/none"), std::nullopt);

    // What the tables say besides the owner: found or not, read or not.
    const struct {
        const char* name;
        ConnectionEnds ends;
        std::string folder;
        bool answered;
        bool found;
    } flags[] = {
        {"owned", ends(v4, 50000, 8443), dir, true, true},
        {"closed", ends(v4, 50001, 8443), dir, true, true},
        {"no such row", ends(v4, 50003, 8443), dir, true, false},
        {"no such IPv6 row", ends(v6, 50003, 8443), dir, true, false},
        {"no tables", ends(v4, 50000, 8443), dir + "/none", false, false},
    };
    for (const auto& c : flags) {
        SCOPED_TRACE(c.name);
        const auto found = find_peer_in_tables(c.ends, c.folder);
        EXPECT_EQ(found.answered, c.answered);
        EXPECT_EQ(found.found, c.found);
    }

    // A long table, read in pieces: the rows of other ports go by unread,
    // and a row cut between two reads is still one row.
    std::string rows;
    char row[160];
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(row, sizeof row,
                      "%4d: 0100007F:%04X 0100007F:20FB 01 00000000:00000000 00:00000000 00000000  %d        0 %d 1\n",
                      i, 10000 + i, 3000 + i, 1000 + i);
        rows += row;
    }
    write("tcp", rows);
    write("tcp6", "");
    for (const int i : {0, 437, 1999, 2999}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peer_owner_by_proc(ends(v4, static_cast<unsigned short>(10000 + i), 8443), dir),
                  static_cast<uid_t>(3000 + i));
    }
    EXPECT_EQ(peer_owner_by_proc(ends(v4, 13000, 8443), dir), std::nullopt);
}

TEST(PeerAccount, RegistryCallbacksAreTheFourRoutes) {
    const struct {
        const char* method;
        const char* target;
        bool callback;
    } cases[] = {
        {"GET", "/ru/alice", true},
        {"GET", "/ru/alice?x=1", true},
        {"GET", "/clipboard", true},
        {"GET", "/event/ds-ping", true},
        {"GET", "/event/ds-ping/clipboard", true},
        {"GET", "/ru/", false},
        {"GET", "/ru/alice/x", false},
        {"GET", "/ru", false},
        {"POST", "/clipboard", false},
        {"HEAD", "/ru/alice", false},
        {"GET", "/clipboard/", false},
        {"GET", "/clipboardx", false},
        {"GET", "/event/ds-ping/", false},
        {"GET", "//clipboard", false},
        {"GET", "/info", false},
        {"GET", "/device-key", false},
        {"GET", "/v3/readers", false},
        {"GET", "/v3/clipboard", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Request request;
        request.method = c.method;
        request.target = c.target;
        EXPECT_EQ(registry_callback(request), c.callback);
    }
}

}  // namespace
}  // namespace vrk::http
