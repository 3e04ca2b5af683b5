// An address of this machine is local, on every interface: another account
// (uid 65534; the suite runs as root) whose socket is bound to a device
// (SO_BINDTODEVICE, as `curl --interface` binds it) or that connects to a
// scoped link-local address is judged by its account, by vrk-api and by
// vrk-reg listening on 0.0.0.0 and on [::], with netlink and with netlink
// refused; the account that runs them is served the same way. A peer in
// another network namespace (its address is not this machine's) is served as
// any peer that is not local.
//
// The test program runs in a network namespace of its own, so the host is
// untouched: lo, and a veth pair whose one end holds 192.0.2.2, fd00::2 and
// fe80::2 here and whose other end, in a second namespace, holds 192.0.2.3
// and fd00::3; 198.51.100.1 is added to lo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_requests.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/run_program.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace vrk::test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr uid_t kNobody = reg::kNobody;
const std::string kToken = "peer-device-token";
const std::string kOrigin = "https://a.example";
const std::string kRefusal = reg::kOtherAccountRefusal;

// The test's network namespace and the second one beyond the veth pair.
// The test thread enters the first for the life of the object (what it
// starts runs there too) and goes back to the host's when it ends.
class Network {
public:
    Network() {
        host_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (host_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why_not_ = "cannot make a network namespace here (unshare: " + std::string(std::strerror(errno)) + ")";
            return;
        }
        entered_ = true;
        // The second namespace: a child that makes it and waits; its file keeps it.
        int made[2];
        int release[2];
        if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(made[0]);
            ::close(release[1]);
            char byte = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(made[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(made[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        if (::read(made[0], &byte, 1) != 1 || byte != 1) {
            why_not_ = "cannot make a second network namespace here";
            return;
        }
        ::close(made[0]);
        beyond_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (run_program({"ip", "link", "add", "vrkdev0", "type", "veth", "peer", "name", "vrkdev1"}) != 0) {
            why_not_ = "cannot make a veth pair here";
            return;
        }
        ready_ = run_program({"ip", "link", "set", "lo", "up"}) == 0 &&
                 run_program({"ip", "link", "set", "vrkdev1", "netns", std::to_string(holder_)}) == 0 &&
                 run_program({"ip", "addr", "add", "192.0.2.2/24", "dev", "vrkdev0"}) == 0 &&
                 run_program({"ip", "addr", "add", "fd00::2/64", "dev", "vrkdev0", "nodad"}) == 0 &&
                 run_program({"ip", "addr", "add", "fe80::2/64", "dev", "vrkdev0", "nodad"}) == 0 &&
                 run_program({"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}) == 0 &&
                 run_program({"ip", "link", "set", "vrkdev0", "up"}) == 0 && there({"ip", "link", "set", "lo", "up"}) == 0 &&
                 there({"ip", "addr", "add", "192.0.2.3/24", "dev", "vrkdev1"}) == 0 &&
                 there({"ip", "addr", "add", "fd00::3/64", "dev", "vrkdev1", "nodad"}) == 0 &&
                 there({"ip", "link", "set", "vrkdev1", "up"}) == 0;
    }
    ~Network() {
        if (release_ >= 0) ::close(release_);
        if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
        if (beyond_ >= 0) ::close(beyond_);
        // The namespace and its links go with the last thing that holds them.
        if (entered_) {
            EXPECT_EQ(::setns(host_, CLONE_NEWNET), 0);
        }
        if (host_ >= 0) ::close(host_);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Runs a program in the second namespace; its exit status.
    int there(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net"});
        return run_program(argv);
    }
    // The second namespace's file, for a child that enters it.
    int beyond() const { return beyond_; }

    // Why the test cannot run; empty when it can.
    const std::string& why_not() const { return why_not_; }
    bool ready() const { return ready_; }

    // The answer to a request sent from the second namespace; status 0 when none came.
    HttpAnswer from_beyond(const std::string& method, const std::string& url, const Headers& headers,
                           const std::string& body = {}) const {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            std::string out = "0\n";
            if (::setns(beyond_, CLONE_NEWNET) == 0) {
                try {
                    const auto answer = http_request(method, url, headers, body, !body.empty());
                    out = std::to_string(answer.status) + "\n" + answer.body;
                } catch (const std::exception&) {
                }
            }
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string in;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        HttpAnswer answer;
        const auto newline = in.find('\n');
        if (newline == std::string::npos) return answer;
        answer.status = std::stol(in.substr(0, newline));
        answer.body = in.substr(newline + 1);
        return answer;
    }

private:
    int host_ = -1;
    int beyond_ = -1;
    int release_ = -1;
    pid_t holder_ = -1;
    bool entered_ = false;
    bool ready_ = false;
    std::string why_not_;
};

// One way for a client here to reach a listener: how its socket is bound
// (support/http_client.hpp) and the host of the URL.
struct Way {
    const char* what;
    std::string source;
    std::string host;
};

// The ways a listener on `listen` is reached by a socket bound to a device, or over a scoped link-local address.
std::vector<Way> ways_to(const std::string& listen) {
    if (listen == "0.0.0.0")
        return {{"bound to the veth", "if!vrkdev0", "192.0.2.2"},
                {"bound to lo, an address added to lo", "if!lo", "198.51.100.1"}};
    return {{"bound to the veth, IPv6", "if!vrkdev0", "[fd00::2]"},
            {"a scoped link-local address", "", "[fe80::2%25vrkdev0]"},
            {"a scoped link-local address, bound to the veth", "if!vrkdev0", "[fe80::2%25vrkdev0]"}};
}

struct Mode {
    const char* name;
    bool netlink;
};
constexpr Mode kModes[] = {{"netlink", true}, {"netlink refused", false}};

std::map<std::string, std::string> refusal_env(const Mode& mode) {
    std::map<std::string, std::string> env;
    if (mode.netlink) return env;
    env["LD_PRELOAD"] = VRK_NO_NETLINK;
    // The double is preloaded ahead of a sanitizer's runtime on purpose.
    if constexpr (sanitizers::kEnabled) env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return env;
}

// A request from a client here: as root (the account running the servers) or as `uid`.
HttpAnswer send(std::optional<uid_t> uid, const std::string& source, const std::string& method,
                const std::string& url, const Headers& headers, const std::string& body = {}) {
    try {
        return uid ? http_request_as_from(*uid, source, method, url, headers, body, !body.empty())
                   : http_request_from(source, method, url, headers, body, !body.empty());
    } catch (const std::exception& e) {
        ADD_FAILURE() << url << ": " << e.what();
        return {};
    }
}

class PeerDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and run another account";
        network_ = std::make_unique<Network>();
        if (!network_->why_not().empty()) GTEST_SKIP() << network_->why_not();
        ASSERT_TRUE(network_->ready());
    }
    void TearDown() override { network_.reset(); }

    // vrk-api listening on every address in `mode`, its clipboard the file
    // `clipboard`; served to root on loopback before the devices are made.
    std::unique_ptr<ApiInstance> start_beyond_loopback(const Mode& mode, const std::filesystem::path& clipboard) {
        ApiOptions options{.args = {"--cors", base64::encode(kOrigin), "--api.server_address", "0.0.0.0"},
                           .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}};
        for (const auto& [name, value] : refusal_env(mode)) options.env[name] = value;
        auto api = std::make_unique<ApiInstance>(options);
        if (api->port() == 0) {
            ADD_FAILURE() << api->output();
            return nullptr;
        }
        EXPECT_EQ(send(std::nullopt, "", "GET", "https://127.0.0.1:" + std::to_string(api->port()) + "/info",
                       with_host(*api, page_))
                      .status,
                  200);
        return api;
    }

    static Headers with_host(ApiInstance& api, Headers headers) {
        headers.emplace_back("Host", "localhost:" + std::to_string(api.port()));
        return headers;
    }

    // A `kind` device ("tun" or "tap") here, vrk<kind>0, given away by
    // `given` (options of `ip tuntap add`), and one of uid 65534's beyond,
    // vrk<kind>1.
    void add_device_pair(const std::string& kind, const std::vector<std::string>& given) {
        std::vector<std::string> add = {"ip", "tuntap", "add", "mode", kind, "name", "vrk" + kind + "0"};
        add.insert(add.end(), given.begin(), given.end());
        ASSERT_EQ(run_program(add), 0);
        ASSERT_EQ(network_->there({"ip", "tuntap", "add", "mode", kind, "name", "vrk" + kind + "1", "user", "65534"}),
                  0);
    }

    // The clipboard and a page's call from beyond, at 10.77.0.1 on this side
    // of the device under judgement: both answer `status`; a refusal is the
    // refusal and leaves the clipboard's text where it was.
    void expect_judged_from_beyond(ApiInstance& api, const std::filesystem::path& clipboard, long status) {
        write_text(clipboard, "the user's text");
        const std::string base = "https://10.77.0.1:" + std::to_string(api.port());
        const auto read = network_->from_beyond("GET", base + "/clipboard", with_host(api, bearer_));
        EXPECT_EQ(read.status, status) << read.body;
        EXPECT_EQ(network_->from_beyond("GET", base + "/info", with_host(api, page_)).status, status);
        if (status == 403) {
            EXPECT_EQ(read.body, kRefusal);
            EXPECT_EQ(read_text(clipboard), "the user's text");
        }
    }

    std::unique_ptr<Network> network_;
    const Headers page_ = {{"X-CSRF-Token", client_marker()}, {"Origin", kOrigin}};
    const Headers bearer_ = {{"Authorization", "Bearer " + kToken}};
};

TEST_F(PeerDevice, VrkApiJudgesEveryAddressOfThisMachineByItsAccount) {
    const Headers page = {{"X-CSRF-Token", client_marker()}, {"Origin", kOrigin}};
    const Headers bearer = {{"Authorization", "Bearer " + kToken}};
    const struct {
        std::string path;
        Headers headers;
        long own_status;
    } calls[] = {
        {"/v3/readers", page, 200},   {"/info", page, 200},
        {"/ru/root", bearer, 200},    {"/clipboard", bearer, 200},
        {"/event/ds-ping", bearer, 202}, {"/event/ds-ping/clipboard", bearer, 202},
    };
    const json scenario = {
        {"readers", {{{"id", "r1"}, {"name", "Reader One"}, {"card", {{"atr", "3B9813400AA503010101AD1311"}}}}}}};
    for (const Mode& mode : kModes) {
        for (const std::string listen : {"0.0.0.0", "[::]"}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + listen);
            const TempDir scratch;
            const auto clipboard = scratch.path() / "clipboard";
            ApiOptions options{.scenario = scenario,
                               .args = {"--cors", base64::encode(kOrigin), "--api.server_address", listen},
                               .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}};
            for (const auto& [name, value] : refusal_env(mode)) options.env[name] = value;
            if (!mode.netlink) options.log = "vrk_api_main=info,vrk_api=info,vrk_api::http::server=debug";
            ApiInstance api(options);
            ASSERT_NE(api.port(), 0) << api.output();
            const std::string port = std::to_string(api.port());
            const auto with_host = [&](Headers headers) {
                headers.emplace_back("Host", "localhost:" + port);
                return headers;
            };
            // First its user over loopback, as any running instance has been
            // reached before (the kernel's lookup has found a socket, so its
            // "no such socket" is believed from now on).
            const std::string loopback = listen == "[::]" ? "[::1]" : "127.0.0.1";
            EXPECT_EQ(send(std::nullopt, "", "GET", "https://" + loopback + ":" + port + "/info", with_host(page)).status,
                      200);
            api.mark_journal();
            write_text(clipboard, "the user's text");
            const auto ways = ways_to(listen);
            for (const auto& way : ways) {
                for (const auto& call : calls) {
                    SCOPED_TRACE(std::string("another account, ") + way.what + ": " + way.host + call.path);
                    const auto answer = send(kNobody, way.source, "GET", "https://" + way.host + ":" + port + call.path,
                                             with_host(call.headers));
                    EXPECT_EQ(answer.status, 403);
                    EXPECT_EQ(answer.body, kRefusal);
                }
            }
            // Nothing ran: no card call, the clipboard untouched.
            EXPECT_TRUE(api.journal().empty());
            EXPECT_EQ(read_text(clipboard), "the user's text");
            for (const auto& way : ways) {
                for (const auto& call : calls) {
                    SCOPED_TRACE(std::string("own account, ") + way.what + ": " + way.host + call.path);
                    write_text(clipboard, "the user's text");  // an empty clipboard is no answer
                    EXPECT_EQ(send(std::nullopt, way.source, "GET", "https://" + way.host + ":" + port + call.path,
                                   with_host(call.headers))
                                  .status,
                              call.own_status);
                }
            }
            EXPECT_EQ(api.journal("/reader.G_Reader_Service/getReaders").size(), ways.size());
            // A peer in the other namespace is not local: served as any peer.
            // (vrk-api's IPv6 listener takes IPv6 only.)
            for (const std::string host : {listen == "[::]" ? "[fd00::2]" : "192.0.2.2"}) {
                SCOPED_TRACE("from the other namespace to " + host);
                const std::string base = "https://" + host + ":" + port;
                EXPECT_EQ(network_->from_beyond("GET", base + "/info", with_host(page)).status, 200);
                EXPECT_EQ(network_->from_beyond("GET", base + "/v3/readers", with_host(page)).status, 200);
            }
            if (!mode.netlink) {
                EXPECT_TRUE(api.logged("peer looked up in the TCP tables")) << api.output();
            }
        }
    }
}

TEST_F(PeerDevice, VrkRegJudgesEveryAddressOfThisMachineByItsAccount) {
    const std::string nobody = reg::login_of(kNobody);
    if (nobody.empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";
    for (const Mode& mode : kModes) {
        for (const std::string listen : {"0.0.0.0", "[::]"}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + listen);
            const TempDir dir;
            copy_tls_pair(dir.path());
            ASSERT_TRUE(security::init_device_keys(dir.path()));
            // The namespace is the test's own: any port is free in it.
            const std::string port = "21883";
            auto env = refusal_env(mode);
            env.emplace("VRK_REG_TOKEN", kToken);
            RegProcess registry(dir.path(),
                                {"-U", dir.path().string(), "-s", listen, "-p", port, "--cors",
                                 base64::encode("https://own.example"), "--log", "none"},
                                env);
            // (An IPv6 listener takes IPv6 only.)
            const std::string local_base = (listen == "[::]" ? "https://[::1]:" : "https://127.0.0.1:") + port;
            const std::string beyond_base = (listen == "[::]" ? "https://[fd00::2]:" : "https://192.0.2.2:") + port;
            bool serving = false;
            for (int i = 0; i < 400 && !serving && registry.running(); ++i) {
                try {
                    serving = http_request("GET", local_base + "/alive").status == 200;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            ASSERT_TRUE(serving) << registry.err();
            const auto record = [](const std::string& user) {
                return json{{"username", user},        {"hostname", "box"},        {"api_ip", "127.0.0.1"},
                            {"api_port", "21999"},     {"api_pid", "4242"},        {"sandbox_ip", "localhost"},
                            {"sandbox_port", "51002"}, {"sandbox_pid", "4343"},    {"consent_token", nullptr},
                            {"machine_id", "another-machine"}, {"cors", nullptr}}
                    .dump();
            };
            const auto v3 = [&](std::optional<uid_t> uid, const std::string& source, const std::string& url,
                                const std::string& body, bool ping) {
                Headers headers = {{"X-CSRF-Token", reg::marker()}, {"Content-Type", "application/json"},
                                   {"Host", "localhost:" + port}};
                if (ping) headers.push_back(reg::bearer(kToken));
                return send(uid, source, "POST", url, headers, body);
            };
            const std::string cors = json{{"data", "x"},
                                          {"signature", reg::encrypt_for_device(
                                                            dir.path(), base64::encode("https://new.example"))}}
                                         .dump();
            const struct {
                const char* what;
                std::string path;
                std::string body;
                bool ping;
            } requests[] = {
                {"a ping under the registry's account's name", "/v3/agents/ping", record("root"), true},
                {"a ping under a made-up name", "/v3/agents/ping", record("vrk-made-up-name"), true},
                {"a change of the CORS origins", "/v3/cors", cors, false},
            };
            for (const auto& way : ways_to(listen)) {
                const std::string base = "https://" + way.host + ":" + port;
                for (const auto& request : requests) {
                    SCOPED_TRACE(std::string(way.what) + ": " + request.what);
                    const auto answer = v3(kNobody, way.source, base + request.path, request.body, request.ping);
                    EXPECT_EQ(answer.status, 403) << answer.body;
                    EXPECT_EQ(answer.body, kRefusal);
                }
            }
            // Nothing of theirs was stored.
            const auto agents = http_request("GET", local_base + "/v3/agents", {{"X-CSRF-Token", reg::marker()}});
            EXPECT_EQ(agents.body.find("vrk-made-up-name"), std::string::npos) << agents.body;
            EXPECT_EQ(agents.body.find("\"root\""), std::string::npos) << agents.body;
            // The registry's own account, the same ways, is served.
            for (const auto& way : ways_to(listen)) {
                const std::string base = "https://" + way.host + ":" + port;
                for (const auto& request : requests) {
                    SCOPED_TRACE(std::string("own account, ") + way.what + ": " + request.what);
                    EXPECT_EQ(v3(std::nullopt, way.source, base + request.path, request.body, request.ping).status,
                              200);
                }
            }
            // A peer in the other namespace registers as the Parts say, at its own
            // address (no address of this machine): its name is judged by nothing here.
            const Headers beyond = {{"X-CSRF-Token", reg::marker()}, {"Content-Type", "application/json"},
                                    {"Host", "localhost:" + port}, reg::bearer(kToken)};
            json beyond_record = json::parse(record("vrk-beyond-name"));
            beyond_record["api_ip"] = listen == "[::]" ? "fd00::3" : "192.0.2.3";
            EXPECT_EQ(
                network_->from_beyond("POST", beyond_base + "/v3/agents/ping", beyond, beyond_record.dump()).status,
                200);
            const auto after = http_request("GET", local_base + "/v3/agents/vrk-beyond-name",
                                            {{"X-CSRF-Token", reg::marker()}});
            EXPECT_EQ(after.status, 200) << after.body;
        }
    }
}

// The user's own client bound to lo (`curl --interface lo`) reaching a
// loopback address escapes the exact lookup as any client bound to a device
// does; the lookup that names the device finds it: served. Another
// account's, the same way, is refused.
TEST_F(PeerDevice, AClientBoundToLoIsJudgedByItsAccount) {
    const Headers page = {{"X-CSRF-Token", client_marker()}, {"Origin", kOrigin}};
    const Headers bearer = {{"Authorization", "Bearer " + kToken}};
    for (const Mode& mode : kModes) {
        for (const std::string host : {"127.0.0.1", "[::1]"}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + host);
            const TempDir scratch;
            const auto clipboard = scratch.path() / "clipboard";
            ApiOptions options{.args = {"--cors", base64::encode(kOrigin), "--api.server_address", host},
                               .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}};
            for (const auto& [name, value] : refusal_env(mode)) options.env[name] = value;
            ApiInstance api(options);
            ASSERT_NE(api.port(), 0) << api.output();
            const std::string base = "https://" + host + ":" + std::to_string(api.port());
            // (The Host is the URL's: the listener's own address.)
            const Headers& page_here = page;
            const Headers& bearer_here = bearer;
            const auto first = send(std::nullopt, "", "GET", base + "/info", page_here);
            EXPECT_EQ(first.status, 200) << first.body;
            write_text(clipboard, "the user's text");
            const auto theirs = send(kNobody, "if!lo", "GET", base + "/clipboard", bearer_here);
            EXPECT_EQ(theirs.status, 403);
            EXPECT_EQ(theirs.body, kRefusal);
            EXPECT_EQ(send(kNobody, "if!lo", "GET", base + "/info", page_here).status, 403);
            EXPECT_EQ(read_text(clipboard), "the user's text");
            EXPECT_EQ(send(std::nullopt, "if!lo", "GET", base + "/info", page_here).status, 200);
            EXPECT_EQ(send(std::nullopt, "if!lo", "GET", base + "/clipboard", bearer_here).status, 200);
        }
    }
}

// A descriptor for a tun device of the namespace the caller is in; -1 when
// it cannot be had. `attach_tun` attaches it to a persistent device (a tun
// device, or a tap device with IFF_TAP), as the account that will relay
// through it.
int open_tun() { return ::open("/dev/net/tun", O_RDWR | O_CLOEXEC); }

bool attach_tun(int fd, const char* name, short kind) {
    ifreq request{};
    request.ifr_flags = static_cast<short>(kind | IFF_NO_PI);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(fd, TUNSETIFF, &request) == 0;
}

// A relay as account `uid`: every packet (or frame, for tap devices: `kind`
// IFF_TAP) the device `here` sends goes into `there` of the namespace
// `beyond`, and back, as a program of that account relays a namespace of
// its own. Its pid once both are attached; -1 when it could not start.
pid_t start_relay(int beyond, uid_t uid, short kind = IFF_TUN, const char* here_name = "vrktun0",
                  const char* there_name = "vrktun1") {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const int here = open_tun();
        const int there = ::setns(beyond, CLONE_NEWNET) == 0 ? open_tun() : -1;
        if (here < 0 || there < 0) ::_exit(2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        if (!attach_tun(here, here_name, kind) || !attach_tun(there, there_name, kind)) ::_exit(4);
        (void)!::write(ready[1], "1", 1);
        std::vector<char> packet(65536);
        for (;;) {
            pollfd both[2] = {{here, POLLIN, 0}, {there, POLLIN, 0}};
            if (::poll(both, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((both[i].revents & POLLIN) == 0) continue;
                const ssize_t n = ::read(both[i].fd, packet.data(), packet.size());
                if (n > 0) (void)!::write(both[1 - i].fd, packet.data(), static_cast<std::size_t>(n));
            }
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) return child;
    if (child > 0) ::waitpid(child, nullptr, 0);
    return -1;
}

// A mount namespace of the test's own, with the sysfs of the network
// namespace the test is in (sysfs shows the devices of the namespace it was
// mounted in), for as long as the object lives: what vrk-api reads of a
// device where netlink is refused.
class OwnSysfs {
public:
    OwnSysfs() {
        host_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (host_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            why_not_ = "cannot make a mount namespace here (unshare: " + std::string(std::strerror(errno)) + ")";
            return;
        }
        entered_ = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            why_not_ = "cannot mount a sysfs here (" + std::string(std::strerror(errno)) + ")";
    }
    ~OwnSysfs() {
        if (entered_) {
            EXPECT_EQ(::setns(host_, CLONE_NEWNS), 0);
        }
        if (host_ >= 0) ::close(host_);
    }
    OwnSysfs(const OwnSysfs&) = delete;
    OwnSysfs& operator=(const OwnSysfs&) = delete;
    const std::string& why_not() const { return why_not_; }

private:
    int host_ = -1;
    bool entered_ = false;
    std::string why_not_;
};

// A tun device root gave to an account carries what that account writes
// into it, from any address: a peer reached through it is that account's
// (its owner's; of no known owner when a group may open it), relayed here
// from a namespace of the account's own. A device only root may open stays
// as it was: its peers are elsewhere.
TEST_F(PeerDevice, APeerThroughATunDeviceOfAnAccountIsThatAccounts) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no tun device can be made here (/dev/net/tun)";
    if (run_program({"ip", "tuntap", "add", "mode", "tun", "name", "vrkprobe0"}) != 0)
        GTEST_SKIP() << "no tun device can be made here (ip tuntap add)";
    (void)run_program({"ip", "link", "del", "vrkprobe0"});
    const struct {
        const char* what;
        std::vector<std::string> given;  // the options of `ip tuntap add` that give it away
        uid_t relay;                     // the account that relays
        long status;
    } cases[] = {
        {"owned by another account", {"user", "65534"}, kNobody, 403},
        {"given to another account's group", {"group", "65534"}, kNobody, 403},
        {"owned by the user", {"user", "0"}, 0, 200},
        {"root's alone", {}, 0, 200},
    };
    const OwnSysfs sysfs;
    if (!sysfs.why_not().empty()) GTEST_SKIP() << sysfs.why_not();
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const TempDir scratch;
        const auto clipboard = scratch.path() / "clipboard";
        const auto api = start_beyond_loopback(mode, clipboard);
        ASSERT_TRUE(api);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_NO_FATAL_FAILURE(add_device_pair("tun", c.given));
            ASSERT_EQ(run_program({"ip", "addr", "add", "10.77.0.1/24", "dev", "vrktun0"}), 0);
            ASSERT_EQ(network_->there({"ip", "addr", "add", "10.77.0.2/24", "dev", "vrktun1"}), 0);
            const pid_t relay = start_relay(network_->beyond(), c.relay);
            ASSERT_GT(relay, 0);
            ASSERT_EQ(run_program({"ip", "link", "set", "vrktun0", "up"}), 0);
            ASSERT_EQ(network_->there({"ip", "link", "set", "vrktun1", "up"}), 0);
            expect_judged_from_beyond(*api, clipboard, c.status);
            ::kill(relay, SIGKILL);
            ::waitpid(relay, nullptr, 0);
            EXPECT_EQ(run_program({"ip", "link", "del", "vrktun0"}), 0);
            EXPECT_EQ(network_->there({"ip", "link", "del", "vrktun1"}), 0);
        }
    }
}

// An account's tap device enslaved to a bridge, or under a macvlan, carries
// what that account writes into it, though the kernel routes the peer's
// address by the bridge or the macvlan: a peer that came by the port its
// address was learnt on (the bridge's forwarding table), or by the device
// under a macvlan, is that device's account's. Where the bridge cannot tell
// the port (it learns nothing on it), a bridge with an account's tap below
// it has no known owner. A peer beyond a gateway on the bridge is judged by
// the port the gateway's address was learnt on. The tap addressed directly
// stays judged by its owner; a user's own tap, and one only root may open,
// are served, beside another account's too.
TEST_F(PeerDevice, APeerThroughABridgeOrAMacvlanIsJudgedByTheDeviceItCameBy) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no tap device can be made here (/dev/net/tun)";
    if (run_program({"ip", "tuntap", "add", "mode", "tap", "name", "vrkprobe0"}) != 0)
        GTEST_SKIP() << "no tap device can be made here (ip tuntap add)";
    (void)run_program({"ip", "link", "del", "vrkprobe0"});
    if (run_program({"ip", "link", "add", "vrkprobe0", "type", "bridge"}) != 0)
        GTEST_SKIP() << "no bridge can be made here (ip link add type bridge)";
    (void)run_program({"ip", "link", "del", "vrkprobe0"});
    enum class Layout { bridge, bridge_learning_nothing, macvlan, tap };
    const struct {
        const char* what;
        Layout layout;
        std::vector<std::string> given;  // the options of `ip tuntap add` that give the tap away
        uid_t relay;                     // the account that relays
        long status;
        bool idle_tap = false;           // another account's tap, no relay on it, is a second port
        bool beyond_gateway = false;     // the peer's address lies beyond a gateway on the bridge
    } cases[] = {
        {"a bridge, another account's tap", Layout::bridge, {"user", "65534"}, kNobody, 403},
        {"a bridge, a tap of another account's group", Layout::bridge, {"group", "65534"}, kNobody, 403},
        {"a bridge learning nothing on another account's tap", Layout::bridge_learning_nothing, {"user", "65534"},
         kNobody, 403},
        {"a bridge, another account's tap, a peer beyond a gateway", Layout::bridge, {"user", "65534"}, kNobody, 403,
         false, true},
        {"a bridge, the user's tap", Layout::bridge, {"user", "0"}, 0, 200},
        {"a bridge, root's tap alone", Layout::bridge, {}, 0, 200},
        {"a bridge, the user's tap beside another account's", Layout::bridge, {"user", "0"}, 0, 200, true},
        {"a bridge, root's tap beside another account's, a peer beyond a gateway", Layout::bridge, {}, 0, 200, true,
         true},
        {"a macvlan over another account's tap", Layout::macvlan, {"user", "65534"}, kNobody, 403},
        {"a macvlan over the user's tap", Layout::macvlan, {"user", "0"}, 0, 200},
        {"another account's tap addressed directly", Layout::tap, {"user", "65534"}, kNobody, 403},
    };
    const OwnSysfs sysfs;
    if (!sysfs.why_not().empty()) GTEST_SKIP() << sysfs.why_not();
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const TempDir scratch;
        const auto clipboard = scratch.path() / "clipboard";
        const auto api = start_beyond_loopback(mode, clipboard);
        ASSERT_TRUE(api);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_NO_FATAL_FAILURE(add_device_pair("tap", c.given));
            // The device that holds this side's address.
            std::string addressed = "vrktap0";
            if (c.layout == Layout::bridge || c.layout == Layout::bridge_learning_nothing) {
                addressed = "vrkbr0";
                ASSERT_EQ(run_program({"ip", "link", "add", "vrkbr0", "type", "bridge"}), 0);
                ASSERT_EQ(run_program({"ip", "link", "set", "vrktap0", "master", "vrkbr0"}), 0);
                if (c.layout == Layout::bridge_learning_nothing) {
                    ASSERT_EQ(run_program({"ip", "link", "set", "vrktap0", "type", "bridge_slave", "learning", "off"}),
                              0);
                }
                if (c.idle_tap) {
                    ASSERT_EQ(run_program({"ip", "tuntap", "add", "mode", "tap", "name", "vrktap2", "user", "65534"}),
                              0);
                    ASSERT_EQ(run_program({"ip", "link", "set", "vrktap2", "master", "vrkbr0"}), 0);
                }
            } else if (c.layout == Layout::macvlan) {
                addressed = "vrkmv0";
                ASSERT_EQ(run_program({"ip", "link", "add", "vrkmv0", "link", "vrktap0", "type", "macvlan", "mode",
                                       "bridge"}),
                          0);
            }
            ASSERT_EQ(run_program({"ip", "addr", "add", "10.77.0.1/24", "dev", addressed}), 0);
            ASSERT_EQ(network_->there({"ip", "addr", "add", "10.77.0.2/24", "dev", "vrktap1"}), 0);
            const pid_t relay = start_relay(network_->beyond(), c.relay, IFF_TAP, "vrktap0", "vrktap1");
            ASSERT_GT(relay, 0);
            ASSERT_EQ(run_program({"ip", "link", "set", "vrktap0", "up"}), 0);
            if (addressed != "vrktap0") {
                ASSERT_EQ(run_program({"ip", "link", "set", addressed, "up"}), 0);
            }
            ASSERT_EQ(network_->there({"ip", "link", "set", "vrktap1", "up"}), 0);
            if (c.beyond_gateway) {
                // The peer's own address lies beyond 10.77.0.2, which routes
                // for it (and asks for addresses by its own, so the host's
                // neighbour table learns nothing of the peer's).
                ASSERT_EQ(network_->there({"ip", "addr", "add", "10.78.0.2/32", "dev", "lo"}), 0);
                ASSERT_EQ(network_->there({"sysctl", "-qw", "net.ipv4.conf.vrktap1.arp_announce=2"}), 0);
                ASSERT_EQ(network_->there({"ip", "route", "add", "10.77.0.1/32", "dev", "vrktap1", "src", "10.78.0.2"}),
                          0);
                ASSERT_EQ(run_program({"ip", "route", "add", "10.78.0.0/24", "via", "10.77.0.2", "dev", addressed}), 0);
            }
            expect_judged_from_beyond(*api, clipboard, c.status);
            ::kill(relay, SIGKILL);
            ::waitpid(relay, nullptr, 0);
            if (c.idle_tap) {
                EXPECT_EQ(run_program({"ip", "link", "del", "vrktap2"}), 0);
            }
            if (c.beyond_gateway) {
                EXPECT_EQ(network_->there({"ip", "addr", "del", "10.78.0.2/32", "dev", "lo"}), 0);
            }
            if (addressed != "vrktap0") {
                EXPECT_EQ(run_program({"ip", "link", "del", addressed}), 0);
            }
            EXPECT_EQ(run_program({"ip", "link", "del", "vrktap0"}), 0);
            EXPECT_EQ(network_->there({"ip", "link", "del", "vrktap1"}), 0);
        }
    }
}

// A client as `uid` whose socket is bound to a device (vrkdev0) connects to
// 192.0.2.2 at once, then takes its steps over TLS when told to: the
// handshake, sending `request` (until the server's kernel has acknowledged
// it all, whether or not the server reads it), reading one answer. The
// connection stays open between requests as long as the server keeps it.
class HeldClient {
public:
    HeldClient(uid_t uid, const std::string& port, const std::string& request) {
        int connected[2];
        int go[2];
        int result[2];
        if (::pipe2(connected, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const timeval bound{30, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
            ::inet_pton(AF_INET, "192.0.2.2", &server.sin_addr);
            if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "vrkdev0", 8) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
                ::_exit(4);
            char byte = 1;
            (void)!::write(connected[1], &byte, 1);
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            std::string received;
            for (char step = 0; ::read(go[0], &step, 1) == 1;) {
                std::string out = "no!";
                if (step == 'h') {
                    if (SSL_connect(ssl) == 1) out = "ok!";
                } else if (step == 's') {
                    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0 && acknowledged(fd))
                        out = "ok!";
                } else if (step == 'a') {
                    out = read_status(ssl, received);
                }
                (void)!::write(result[1], out.data(), out.size());
            }
            ::_exit(0);
        }
        ::close(connected[1]);
        ::close(go[0]);
        ::close(result[1]);
        connected_ = connected[0];
        go_ = go[1];
        result_ = result[0];
    }
    ~HeldClient() {
        for (const int fd : {connected_, go_, result_})
            if (fd >= 0) ::close(fd);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    HeldClient(const HeldClient&) = delete;
    HeldClient& operator=(const HeldClient&) = delete;

    // Waits until the client is connected (the kernel completes a connection
    // the server has not taken yet).
    bool connected() const {
        char byte = 0;
        return connected_ >= 0 && ::read(connected_, &byte, 1) == 1;
    }
    bool handshake() { return shaken_ = step('h') == "ok!"; }
    // Sends the request; true once the server's kernel holds all of it.
    bool send() const { return step('s') == "ok!"; }
    // The status of the next answer; 0 when none came.
    long answer() const {
        const std::string status = step('a');
        return status.empty() || status == "no!" ? 0 : std::stol(status);
    }
    // The handshake when none was made yet, the request, its answer's status (0 when none came).
    long request() {
        if (!shaken_ && !handshake()) return 0;
        return send() ? answer() : 0;
    }

private:
    // Tells the child to take a step; its three-byte report.
    std::string step(char what) const {
        if (::write(go_, &what, 1) != 1) return {};
        std::string out;
        char buffer[3];
        while (out.size() < 3) {
            const ssize_t n = ::read(result_, buffer, 3 - out.size());
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Waits until the peer's kernel has acknowledged every byte sent (bounded).
    static bool acknowledged(int fd) {
        for (int i = 0; i < 2000; ++i) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
            if (info.tcpi_unacked == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Reads one answer (its head, and a body of its Content-Length) from
    // `ssl`, what came beyond it left in `received`; its three-digit status,
    // "no!" when none came whole.
    static std::string read_status(SSL* ssl, std::string& received) {
        const auto more = [&] {
            char buffer[4096];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t end = std::string::npos;
        while ((end = received.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return "no!";
        std::string head = received.substr(0, end + 4);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        while (received.size() < end + 4 + length)
            if (!more()) return "no!";
        // "HTTP/1.1 403 ..."
        const std::string status = received.size() > 12 ? received.substr(9, 3) : "no!";
        received.erase(0, end + 4 + length);
        return status;
    }

    pid_t child_ = -1;
    int connected_ = -1;
    int go_ = -1;
    int result_ = -1;
    bool shaken_ = false;
};

// Stops process `pid` and waits until every thread of it has stopped (a
// signal takes effect when each thread next runs); false when they do not
// within a generous bound.
bool stop_process(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            const std::string stat = read_text(task.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A peer found elsewhere when its connection is taken is judged again at its
// first request: another account's client bound to a device, whose source
// address left the machine between its connect and the server's accept (the
// server held meanwhile) and came back before its request, is then found and
// refused; the user's own, the same way, is served.
TEST_F(PeerDevice, APeerElsewhereAtAcceptIsJudgedAgainAtItsFirstRequest) {
    const TempDir scratch;
    const auto clipboard = scratch.path() / "clipboard";
    ApiInstance api({.args = {"--cors", base64::encode(kOrigin), "--api.server_address", "0.0.0.0"},
                     .log = "vrk_api_main=info,vrk_api=info,vrk_api::http::server=debug",
                     .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string port = std::to_string(api.port());
    EXPECT_EQ(send(std::nullopt, "", "GET", "https://127.0.0.1:" + port + "/info",
                   {{"X-CSRF-Token", client_marker()}, {"Host", "localhost:" + port}})
                  .status,
              200);
    const std::string request = "GET /clipboard HTTP/1.1\r\nHost: localhost:" + port +
                                "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
    const struct {
        const char* what;
        uid_t uid;
        long status;
    } cases[] = {{"another account", kNobody, 403}, {"the user", 0, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(clipboard, "the user's text");
        const std::size_t from = api.output().size();
        ASSERT_TRUE(stop_process(api.process().pid()));
        HeldClient client(c.uid, port, request);
        const bool connected = client.connected();
        EXPECT_EQ(run_program({"ip", "addr", "del", "192.0.2.2/24", "dev", "vrkdev0"}), 0);
        ASSERT_EQ(::kill(api.process().pid(), SIGCONT), 0);
        ASSERT_TRUE(connected);
        // Taken and judged while the address is gone: not found on this machine.
        EXPECT_TRUE(api.logged("peer not found on this machine", from)) << api.output();
        ASSERT_EQ(run_program({"ip", "addr", "add", "192.0.2.2/24", "dev", "vrkdev0", "nodad"}), 0);
        EXPECT_EQ(client.request(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(read_text(clipboard), "the user's text");
        }
    }
}

// A connection once elsewhere is judged again before each of its requests:
// another account's keep-alive connection, bound to a device, whose source
// address was gone when it was taken and again when its first request was
// judged (served both times, as any peer elsewhere is), is refused at its
// next request once the address is back; the user's own, the same way, is
// served at every request, whether found or elsewhere.
TEST_F(PeerDevice, AConnectionOnceElsewhereIsJudgedAgainAtEachRequest) {
    const TempDir scratch;
    const auto clipboard = scratch.path() / "clipboard";
    ApiInstance api({.args = {"--cors", base64::encode(kOrigin), "--api.server_address", "0.0.0.0"},
                     .log = "vrk_api_main=info,vrk_api=info,vrk_api::http::server=debug",
                     .env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string port = std::to_string(api.port());
    const pid_t pid = api.process().pid();
    EXPECT_EQ(send(std::nullopt, "", "GET", "https://127.0.0.1:" + port + "/info",
                   {{"X-CSRF-Token", client_marker()}, {"Host", "localhost:" + port}})
                  .status,
              200);
    const std::string request =
        "GET /clipboard HTTP/1.1\r\nHost: localhost:" + port + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    // With the server held, `arrive` brings something to its socket; the
    // client's address then leaves until the server has judged the peer
    // elsewhere.
    const auto judged_away = [&](const std::function<bool()>& arrive) {
        const std::size_t from = api.output().size();
        if (!stop_process(pid)) return false;
        const bool arrived = arrive();
        const bool gone = run_program({"ip", "addr", "del", "192.0.2.2/24", "dev", "vrkdev0"}) == 0;
        const bool resumed = ::kill(pid, SIGCONT) == 0;
        const bool judged = api.logged("peer not found on this machine", from);
        const bool back = run_program({"ip", "addr", "add", "192.0.2.2/24", "dev", "vrkdev0", "nodad"}) == 0;
        return arrived && gone && resumed && judged && back;
    };
    const struct {
        const char* what;
        uid_t uid;
        long later;  // a request once the address is back
    } cases[] = {{"another account", kNobody, 403}, {"the user", 0, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<HeldClient> held;
        ASSERT_TRUE(judged_away([&] { return held.emplace(c.uid, port, request).connected(); })) << api.output();
        HeldClient& client = *held;
        ASSERT_TRUE(client.handshake());
        write_text(clipboard, "the user's text");
        ASSERT_TRUE(judged_away([&] { return client.send(); })) << api.output();
        EXPECT_EQ(client.answer(), 200);
        write_text(clipboard, "the user's text");
        EXPECT_EQ(client.request(), c.later);
        if (c.later == 403) {
            EXPECT_EQ(read_text(clipboard), "the user's text");
            continue;
        }
        write_text(clipboard, "the user's text");
        ASSERT_TRUE(judged_away([&] { return client.send(); })) << api.output();
        EXPECT_EQ(client.answer(), 200);
        write_text(clipboard, "the user's text");
        EXPECT_EQ(client.request(), 200);
    }
}

// The process whose working folder is `folder`; -1 when none is.
pid_t process_in(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path() / "cwd", ec) == folder && !ec)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

// The same in vrk-reg: another account's registration under the
// registry's own account's name, from a client whose source address was
// gone when the registry took the connection, is refused once the address
// is back, and nothing is stored; the registry's own account is served.
TEST_F(PeerDevice, VrkRegJudgesAPeerElsewhereAtAcceptAgainAtItsFirstRequest) {
    const TempDir dir;
    copy_tls_pair(dir.path());
    ASSERT_TRUE(security::init_device_keys(dir.path()));
    const std::string port = "21883";  // the namespace is the test's own: any port is free in it
    RegProcess registry(dir.path(),
                        {"-U", dir.path().string(), "-s", "0.0.0.0", "-p", port, "--log",
                         "none,vrk_api::http::server=debug"},
                        {{"VRK_REG_TOKEN", kToken}});
    const std::string local_base = "https://127.0.0.1:" + port;
    bool serving = false;
    for (int i = 0; i < 400 && !serving && registry.running(); ++i) {
        try {
            serving = http_request("GET", local_base + "/alive").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(serving) << registry.err();
    const pid_t pid = process_in(dir.path());
    ASSERT_GT(pid, 0);
    const auto ping = [&](const std::string& user) {
        const std::string body = json{{"username", user},        {"hostname", "box"},     {"api_ip", "127.0.0.1"},
                                      {"api_port", "21999"},     {"api_pid", "4242"},     {"sandbox_ip", "localhost"},
                                      {"sandbox_port", "51002"}, {"sandbox_pid", "4343"}, {"consent_token", nullptr},
                                      {"machine_id", "m"},       {"cors", nullptr}}
                                     .dump();
        return "POST /v3/agents/ping HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-CSRF-Token: " + reg::marker() +
               "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    const auto logged = [&](std::size_t from) {
        for (int i = 0; i < 300; ++i) {
            const std::string text = registry.out() + registry.err();
            if (text.size() > from && text.find("peer not found on this machine", from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const struct {
        const char* what;
        uid_t uid;
        long status;
    } cases[] = {{"another account", kNobody, 403}, {"the registry's own account", 0, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = (registry.out() + registry.err()).size();
        ASSERT_TRUE(stop_process(pid));
        HeldClient client(c.uid, port, ping("root"));
        const bool connected = client.connected();
        EXPECT_EQ(run_program({"ip", "addr", "del", "192.0.2.2/24", "dev", "vrkdev0"}), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        ASSERT_TRUE(connected);
        EXPECT_TRUE(logged(from)) << registry.out() << registry.err();
        ASSERT_EQ(run_program({"ip", "addr", "add", "192.0.2.2/24", "dev", "vrkdev0", "nodad"}), 0);
        EXPECT_EQ(client.request(), c.status);
        if (c.status == 403) {
            const auto agents = http_request("GET", local_base + "/v3/agents", {{"X-CSRF-Token", reg::marker()}});
            EXPECT_EQ(agents.body.find("\"root\""), std::string::npos) << agents.body;
        }
    }
}

}  // namespace
}  // namespace vrk::test
