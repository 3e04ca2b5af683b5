// vrk-reg (root, listening on every address) and a peer elsewhere: a program
// in a network namespace of the test's own, joined by a veth pair. Such a
// peer is judged by no account, so it registers no address of this machine:
// a ping naming a local user at loopback (in any spelling), the unspecified
// address or this machine's own address is refused and stores nothing, while
// one at its own address is taken. An entry from elsewhere whose address has
// become this machine's since is never called back. Each test runs with
// netlink and with netlink refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_requests.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "support/built_paths.hpp"
#include "support/http_client.hpp"
#include "support/run_program.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"
#include "support/veth_namespace.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

constexpr const char* kToken = "T-registry-elsewhere-4711";
const std::string kAddressWarning = "refused a registration from elsewhere naming an address of this machine";
const std::string kNowLocalWarning =
    "passed over and dropped a registration from elsewhere whose address is now this machine's";


// A network namespace of the test's own beyond a veth pair (VethNamespace);
// a POST from inside it.
class Elsewhere : public VethNamespace {
public:
    Elsewhere() : VethNamespace("vrk-else-", "vrke", 202) {}

    // A registration posted from inside to the registry at `url`; status 0
    // when no answer came.
    HttpAnswer ping(const std::string& url, const json& record, const TempDir& scratch) const {
        const fs::path body = scratch.path() / "ping.json";
        const fs::path head = scratch.path() / "head";
        const fs::path answer = scratch.path() / "answer";
        write_text(body, record.dump());
        fs::remove(head);
        fs::remove(answer);
        inside({"curl", "-sk", "--noproxy", "*", "--max-time", "60", "-X", "POST", "-o", answer.string(), "-D",
                head.string(), "-H", "X-CSRF-Token: " + marker(), "-H", "Content-Type: application/json", "-H",
                "Authorization: Bearer " + std::string(kToken), "--data-binary", "@" + body.string(), url});
        HttpAnswer out;
        if (!fs::exists(head)) return out;
        const std::string text = read_text(head);
        if (text.size() < 12 || text.rfind("HTTP/", 0) != 0) return out;
        out.status = std::stol(text.substr(text.find(' ') + 1, 3));
        if (fs::exists(answer)) out.body = read_text(answer);
        return out;
    }
};

// `address`/32 on this machine's loopback device while this lives.
class AddressOnLoopback {
public:
    explicit AddressOnLoopback(std::string address) : address_(std::move(address)) {
        added_ = run_program({"ip", "addr", "add", address_ + "/32", "dev", "lo"}) == 0;
    }
    ~AddressOnLoopback() {
        if (added_) run_program({"ip", "addr", "del", address_ + "/32", "dev", "lo"});
    }
    AddressOnLoopback(const AddressOnLoopback&) = delete;
    AddressOnLoopback& operator=(const AddressOnLoopback&) = delete;
    bool added() const { return added_; }

private:
    std::string address_;
    bool added_ = false;
};

// A listening socket of this process at `address`:`port`, whose queue tells
// whether anything connected.
class WatchedListener {
public:
    WatchedListener(const std::string& address, int port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0;
    }
    ~WatchedListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    WatchedListener(const WatchedListener&) = delete;
    WatchedListener& operator=(const WatchedListener&) = delete;
    bool listening() const { return listening_; }
    // Whether a connection is waiting to be accepted.
    bool reached() const {
        const int got = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        ::close(got);
        return true;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
};

class RegistryElsewhere : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
        ns_ = std::make_unique<Elsewhere>();
        if (!ns_->permitted()) GTEST_SKIP() << "ip netns is not permitted here";
        ASSERT_TRUE(ns_->ready());
        if (run_program({"curl", "--version"}) != 0) GTEST_SKIP() << "curl is not installed";
    }

    // vrk-reg of root on every address, in a fresh folder; its port is taken
    // again when another program held it first.
    void start(const NetlinkMode& mode) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            reg_.reset();
            dir_ = std::make_unique<TempDir>();
            copy_tls_pair(dir_->path());
            ASSERT_TRUE(security::init_device_keys(dir_->path()));
            port_ = unused_port();
            auto env = mode.env;
            env.emplace("VRK_REG_TOKEN", kToken);
            reg_ = std::make_unique<RegProcess>(
                dir_->path(),
                std::vector<std::string>{"-U", dir_->path().string(), "-s", "0.0.0.0", "-p", std::to_string(port_),
                                         "--log", "none,vrk_api=debug"},
                env);
            if (registry_serves(*reg_, local(""), dir_->path())) return;
            if (!port_was_taken(*reg_)) break;
        }
        FAIL() << "the registry does not serve: " << reg_->out() << reg_->err();
    }

    std::string local(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string from_inside(const std::string& path) const {
        return "https://" + ns_->host_address + ":" + std::to_string(port_) + path;
    }

    json agents() const { return answered_json(v3_request(local(""), "GET", "/v3/agents"), reg_->out())["data"]; }

    static json record(const std::string& user, const std::string& api_ip, const std::string& port,
                       const std::string& sandbox_ip = "localhost") {
        return json{{"username", user},         {"hostname", "elsewhere"}, {"api_ip", api_ip},
                    {"api_port", port},         {"api_pid", "4242"},       {"sandbox_ip", sandbox_ip},
                    {"sandbox_port", "51002"},  {"sandbox_pid", "4343"},   {"consent_token", nullptr},
                    {"machine_id", "another-machine"}, {"cors", nullptr}};
    }

    // The registry's log lines holding `text`, once it has logged one.
    std::vector<std::string> logged(const std::string& text) const {
        for (int i = 0; i < 400; ++i) {
            auto lines = lines_with(reg_->out(), text);
            if (!lines.empty()) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    std::unique_ptr<Elsewhere> ns_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<RegProcess> reg_;
    int port_ = 0;
    TempDir scratch_;
};

TEST_F(RegistryElsewhere, APingFromElsewhereNamesNoAddressOfThisMachine) {
    const std::string user = login_of(0);
    for (const NetlinkMode& mode : netlink_modes()) {
        SCOPED_TRACE(mode.name);
        start(mode);
        // The user's own entry, registered by root on this machine.
        const ListenerAs own(0, "127.0.0.1");
        ASSERT_NE(own.port(), 0);
        const json own_record = record(user, "127.0.0.1", std::to_string(own.port()));
        ASSERT_EQ(v3_request(local(""), "POST", "/v3/agents/ping", own_record.dump(), {bearer(kToken)}).status, 200);
        const json before = agents();
        ASSERT_EQ(before.size(), 1u) << before;

        const struct {
            const char* what;
            std::string api_ip;
            std::string sandbox_ip;
        } refused[] = {
            {"loopback", "127.0.0.1", "localhost"},
            {"another loopback address", "127.0.0.2", "localhost"},
            {"IPv6 loopback", "::1", "localhost"},
            {"IPv6 loopback in brackets", "[::1]", "localhost"},
            {"IPv4-mapped loopback", "::ffff:127.0.0.1", "localhost"},
            {"the name of loopback", "localhost", "localhost"},
            {"the unspecified address", "0.0.0.0", "localhost"},
            {"this machine's own address", ns_->host_address, "localhost"},
            {"this machine's own address, IPv4-mapped", "::ffff:" + ns_->host_address, "localhost"},
            {"a card-access service at this machine's own address", ns_->inside_address, ns_->host_address},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.what);
            const auto answer = ns_->ping(from_inside("/v3/agents/ping"), record(user, c.api_ip, "4444", c.sandbox_ip),
                                          scratch_);
            EXPECT_EQ(answer.status, 403) << answer.body << reg_->out();
            EXPECT_EQ(answer.body, kOtherAccountRefusal);
            EXPECT_EQ(agents(), before) << "the store is unchanged";
        }
        const auto lines = logged(kAddressWarning);
        ASSERT_EQ(lines.size(), 1u) << reg_->out();
        EXPECT_TRUE(std::regex_search(lines[0], std::regex("WARN .*peer=" + ns_->inside_address + " port=[0-9]+")))
            << lines[0];

        // A peer elsewhere at its own address is taken as any registration,
        // its card-access service on its own loopback.
        const auto taken =
            ns_->ping(from_inside("/v3/agents/ping"), record(user, ns_->inside_address, "4444"), scratch_);
        EXPECT_EQ(taken.status, 200) << taken.body << reg_->out();
        const json entry =
            answered_json(v3_request(local(""), "GET", "/v3/agents/" + user), reg_->out())["data"];
        EXPECT_EQ(entry["apiIp"], ns_->inside_address);
        EXPECT_EQ(entry["apiPort"], "4444");
        EXPECT_EQ(entry["sandboxIp"], "localhost");
        EXPECT_EQ(reg_->out().find(kToken), std::string::npos);
    }
}

TEST_F(RegistryElsewhere, AnEntryFromElsewhereWhoseAddressBecameThisMachinesIsNeverCalled) {
    const std::string user = login_of(0);
    // An address on no network yet: elsewhere when registered, this machine's once on its loopback.
    const std::string moved = "10.203." + std::to_string(::getpid() % 250) + ".5";
    for (const NetlinkMode& mode : netlink_modes()) {
        SCOPED_TRACE(mode.name);
        start(mode);
        const int port = unused_port();
        ASSERT_EQ(ns_->ping(from_inside("/v3/agents/ping"), record(user, moved, std::to_string(port)), scratch_).status,
                  200)
            << reg_->out();
        ASSERT_EQ(agents().size(), 1u);

        const AddressOnLoopback now_local(moved);
        ASSERT_TRUE(now_local.added());
        const WatchedListener listener(moved, port);
        ASSERT_TRUE(listener.listening());
        const auto answer = v3_request(local(""), "POST", "/v3/consent", json{{"codeWord", "word-0815"}}.dump());
        EXPECT_EQ(answered_json(answer, reg_->out())["data"], json({{"consentState", "REQUIRED"}}));
        EXPECT_FALSE(listener.reached()) << "the registry called an address of this machine";
        EXPECT_EQ(agents(), json::array()) << "the entry is dropped";
        const auto lines = logged(kNowLocalWarning);
        ASSERT_EQ(lines.size(), 1u) << reg_->out();
        const std::regex shape("WARN .*user=\"" + user + "\" port=" + std::to_string(port) + "$");
        EXPECT_TRUE(std::regex_search(lines[0], shape)) << lines[0];
    }
}

}  // namespace
}  // namespace vrk::test
