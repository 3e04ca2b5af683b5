// A local peer is judged by its socket, not by its address: another account
// (uid 65534; the suite runs as root) connecting to vrk-api on loopback from
// any address of this machine (127.0.0.2, the interfaces' own addresses,
// IPv4-mapped ones) is refused on every route, callbacks included, with
// netlink and with netlink refused; the account that runs vrk-api is served
// from the same addresses. A peer in a network namespace of the test's own,
// over a veth pair, reaches a vrk-api bound to the veth address as any peer
// that is not local, and cannot reach the registry's loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/machine_addresses.hpp"
#include "support/ports.hpp"
#include "support/run_program.hpp"
#include "support/tls_pair.hpp"
#include "support/unprivileged.hpp"
#include "support/veth_namespace.hpp"

namespace vrk::test {
namespace {

constexpr uid_t kNobody = kUnprivilegedUid;
const std::string kToken = "peer-address-token";
const std::string kOrigin = "https://a.example";
const std::string kRefusal = "Requests from another account of this machine are not allowed";

const nlohmann::json kScenario = {
    {"readers", {{{"id", "r1"}, {"name", "Reader One"}, {"card", {{"atr", "3B9813400AA503010101AD1311"}}}}}}};

// One way to reach a vrk-api on loopback: the address the client binds, and
// the host of the URL.
struct Route {
    std::string source;
    std::string host;  // "127.0.0.1", "[::1]" or "[::ffff:127.0.0.1]" (an IPv6 socket speaking IPv4)
};

std::vector<Route> routes_for(int family) {
    std::vector<Route> routes;
    for (const auto& source : machine_sources()) {
        if (source.family != family) continue;
        if (family == AF_INET6) {
            routes.push_back({source.address, "[::1]"});
        } else {
            routes.push_back({source.address, "127.0.0.1"});
            routes.push_back({"::ffff:" + source.address, "[::ffff:127.0.0.1]"});
        }
    }
    return routes;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kPage = {{"X-CSRF-Token", client_marker()}, {"Origin", kOrigin}};
const Headers kBearer = {{"Authorization", "Bearer " + kToken}};

std::string own_user_name() { return ::geteuid() == 0 ? "root" : ""; }

// A sample of routes of each kind: a /v3 route, a root route, the four callbacks.
struct Call {
    std::string path;
    Headers headers;
    long own_status;  // what the account that runs vrk-api is answered
};

std::vector<Call> calls() {
    return {
        {"/v3/readers", kPage, 200},
        {"/info", kPage, 200},
        {"/ru/" + own_user_name(), kBearer, 200},
        {"/clipboard", kBearer, 200},
        {"/event/ds-ping", kBearer, 202},
        {"/event/ds-ping/clipboard", kBearer, 202},
    };
}

ApiOptions options(const std::string& listen, bool netlink, const std::filesystem::path& clipboard) {
    ApiOptions o{.scenario = kScenario,
                 .args = {"--cors", base64::encode(kOrigin), "--api.server_address", listen},
                 .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}};
    if (!netlink) {
        o.env["LD_PRELOAD"] = VRK_NO_NETLINK;
        o.log = "vrk_api_main=info,vrk_api=info,vrk_api::http::server=debug";
    }
    return o;
}

TEST(PeerAddress, AnotherAccountIsRefusedFromEveryAddressOfThisMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
    const struct {
        const char* name;
        std::string listen;
        int family;
        bool netlink;
    } servers[] = {
        {"IPv4, netlink", "127.0.0.1", AF_INET, true},
        {"IPv4, tables", "127.0.0.1", AF_INET, false},
        {"IPv6, netlink", "[::1]", AF_INET6, true},
        {"IPv6, tables", "[::1]", AF_INET6, false},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        const auto routes = routes_for(server.family);
        const TempDir clipboard_folder;
        const auto clipboard = clipboard_folder.path() / "clipboard";
        ApiInstance api(options(server.listen, server.netlink, clipboard));
        ASSERT_NE(api.port(), 0) << api.output();
        api.mark_journal();
        // From every source the other account is refused every route;
        // nothing runs and the clipboard is untouched.
        write_text(clipboard, "the user's text");
        for (const auto& route : routes) {
            const std::string base = "https://" + route.host + ":" + std::to_string(api.port());
            for (const auto& call : calls()) {
                SCOPED_TRACE(route.source + " -> " + route.host + call.path);
                const auto answer = http_request_as_from(kNobody, route.source, "GET", base + call.path, call.headers);
                EXPECT_EQ(answer.status, 403);
                EXPECT_EQ(answer.body, kRefusal);
            }
        }
        EXPECT_TRUE(api.journal().empty());
        EXPECT_EQ(read_text(clipboard), "the user's text");
        // The account that runs vrk-api is served from the same sources.
        for (const auto& route : routes) {
            const std::string base = "https://" + route.host + ":" + std::to_string(api.port());
            for (const auto& call : calls()) {
                SCOPED_TRACE("own " + route.source + " -> " + route.host + call.path);
                write_text(clipboard, "the user's text");  // an empty clipboard is no answer
                EXPECT_EQ(http_request_from(route.source, "GET", base + call.path, call.headers).status,
                          call.own_status);
            }
        }
        EXPECT_EQ(api.journal("/reader.G_Reader_Service/getReaders").size(), routes.size());
        if (!server.netlink) {
            EXPECT_TRUE(api.logged("peer looked up in the TCP tables")) << api.output();
        }
    }
}

// A network namespace of this test's own beyond a veth pair (VethNamespace).
class Namespace : public VethNamespace {
public:
    Namespace() : VethNamespace("vrk-peer-", "vrk", 200) {}

    // The status a curl inside the namespace is answered for `url`; 0 when
    // it got no answer.
    long status_inside(const std::string& url, const TempDir& scratch) const {
        const auto head_file = scratch.path() / "head";
        std::filesystem::remove(head_file);
        inside({"curl", "-sk", "--noproxy", "*", "--max-time", "20", "-o", "/dev/null", "-D", head_file.string(),
                "-H", "X-CSRF-Token: " + client_marker(), "-H", "Origin: " + kOrigin, url});
        if (!std::filesystem::exists(head_file)) return 0;
        const std::string head = read_text(head_file);
        if (head.size() < 12 || head.rfind("HTTP/", 0) != 0) return 0;
        return std::stol(head.substr(head.find(' ') + 1, 3));
    }
};

// vrk-reg as this account, on 127.0.0.1:`port`, in a folder of its own with the TLS pair.
class Registry {
public:
    explicit Registry(int port) : port_(port) {
        copy_tls_pair(folder_.path());
        const char* program = VRK_REG_BIN.c_str();  // before the fork
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder_.path().c_str()) != 0) ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("VRK_REG_TOKEN", kToken.c_str(), 1);
            ::execl(program, program, "-U", folder_.path().c_str(), "-s", "127.0.0.1", "-p",
                    std::to_string(port).c_str(), "--log", "none", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Registry() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    bool listening() const {
        return wait_until([&] {
            try {
                return http_request("GET", "https://127.0.0.1:" + std::to_string(port_) + "/").status != 0;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

private:
    TempDir folder_;
    pid_t pid_ = -1;
    int port_;
};

TEST(PeerAddress, APeerInAnotherNetworkNamespaceIsNotLocal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    const Namespace ns;
    if (!ns.permitted()) GTEST_SKIP() << "ip netns is not permitted here";
    ASSERT_TRUE(ns.ready());

    const TempDir scratch;
    ApiInstance api(options(ns.host_address, true, scratch.path() / "clipboard"));
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string base = "https://" + ns.host_address + ":" + std::to_string(api.port());

    // The peer in the namespace is no program of this machine's (its socket
    // is in a table of its own): it is served as the Parts serve a peer.
    EXPECT_EQ(ns.status_inside(base + "/info", scratch), 200);
    EXPECT_EQ(ns.status_inside(base + "/v3/readers", scratch), 200);
    // A local peer reaching the same listener is still judged by its account.
    EXPECT_EQ(http_request_as(kNobody, "GET", base + "/info", kPage).status, 403);
    EXPECT_EQ(http_request("GET", base + "/info", kPage).status, 200);

    // The registry's loopback listener is out of the namespace's reach.
    const int registry_port = unused_port();
    const Registry registry(registry_port);
    ASSERT_TRUE(registry.listening());
    EXPECT_EQ(ns.status_inside("https://127.0.0.1:" + std::to_string(registry_port) + "/", scratch), 0);
    EXPECT_EQ(ns.status_inside("https://" + ns.host_address + ":" + std::to_string(registry_port) + "/", scratch), 0);
}

}  // namespace
}  // namespace vrk::test
