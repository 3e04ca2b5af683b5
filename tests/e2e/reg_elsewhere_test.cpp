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
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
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

    // Registrations posted from inside by one curl run, one after another;
    // the statuses, in order (0 where no answer came).
    std::vector<long> ping_all(const std::string& url, const std::vector<json>& records, const TempDir& scratch) const {
        const fs::path config = scratch.path() / "pings.conf";
        const fs::path statuses = scratch.path() / "statuses";
        std::string text;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const fs::path body = scratch.path() / ("ping-" + std::to_string(i) + ".json");
            write_text(body, records[i].dump());
            if (i > 0) text += "next\n";
            text += "url = \"" + url + "\"\ninsecure\nnoproxy = \"*\"\nmax-time = 60\nrequest = \"POST\"\n";
            text += "header = \"X-CSRF-Token: " + marker() + "\"\nheader = \"Content-Type: application/json\"\n";
            text += "header = \"Authorization: Bearer " + std::string(kToken) + "\"\n";
            text += "data-binary = \"@" + body.string() + "\"\noutput = \"/dev/null\"\n";
            text += "write-out = \"%{http_code}\\n\"\n";
        }
        write_text(config, text);
        inside({"sh", "-c", "curl -s -K '" + config.string() + "' > '" + statuses.string() + "'"});
        std::vector<long> out;
        std::istringstream in(fs::exists(statuses) ? read_text(statuses) : std::string());
        for (std::string line; std::getline(in, line);) out.push_back(line.empty() ? 0 : std::stol(line));
        return out;
    }
};

// A route on this machine sending `address`/32 into the namespace, which
// drops it (it forwards nothing): a call there is never answered.
class RouteIntoTheVoid {
public:
    RouteIntoTheVoid(std::string address, const std::string& via) : address_(std::move(address)) {
        added_ = run_program({"ip", "route", "add", address_ + "/32", "via", via}) == 0;
    }
    ~RouteIntoTheVoid() {
        if (added_) run_program({"ip", "route", "del", address_ + "/32"});
    }
    RouteIntoTheVoid(const RouteIntoTheVoid&) = delete;
    RouteIntoTheVoid& operator=(const RouteIntoTheVoid&) = delete;
    bool added() const { return added_; }

private:
    std::string address_;
    bool added_ = false;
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

// A listening socket of this process at `address`:`port` (an IPv6 one is
// IPv6 only), whose queue tells whether anything connected; the socket is
// `owner`'s (made with that effective uid) when one is given.
class WatchedListener {
public:
    WatchedListener(const std::string& address, int port, std::optional<uid_t> owner = std::nullopt) {
        sockaddr_storage at{};
        socklen_t length = 0;
        const bool v6 = address.find(':') != std::string::npos;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) return;
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(at);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, address.c_str(), &in4.sin_addr) != 1) return;
            length = sizeof in4;
        }
        if (owner && ::seteuid(*owner) != 0) return;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (owner && ::seteuid(0) != 0) std::abort();
        if (fd_ < 0) return;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0 && ::listen(fd_, 16) == 0;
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
    void start(const NetlinkMode& mode, const std::map<std::string, std::string>& more_env = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            reg_.reset();
            dir_ = std::make_unique<TempDir>();
            copy_tls_pair(dir_->path());
            ASSERT_TRUE(security::init_device_keys(dir_->path()));
            port_ = unused_port();
            auto env = mode.env;
            env.emplace("VRK_REG_TOKEN", kToken);
            env.insert(more_env.begin(), more_env.end());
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

// An address that a URL would read as more than a host (a port, a path, a
// query) is no address: such a ping is refused as an unreadable one is, and
// no later consent or validation calls the port it names, where another
// account listens.
TEST_F(RegistryElsewhere, AnAddressWithAPortPathOrQueryIsRefusedAndNeverCalled) {
    for (const NetlinkMode& mode : netlink_modes()) {
        SCOPED_TRACE(mode.name);
        start(mode);
        // Another account's listeners at one port, on every address the texts name.
        std::unique_ptr<WatchedListener> v4;
        std::unique_ptr<WatchedListener> v6;
        std::unique_ptr<WatchedListener> veth;
        int port = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            port = unused_port();
            v4 = std::make_unique<WatchedListener>("127.0.0.1", port, kNobody);
            v6 = std::make_unique<WatchedListener>("::1", port, kNobody);
            veth = std::make_unique<WatchedListener>(ns_->host_address, port, kNobody);
            if (v4->listening() && v6->listening() && veth->listening()) break;
        }
        ASSERT_TRUE(v4->listening() && v6->listening() && veth->listening());
        const std::string p = std::to_string(port);
        const std::string texts[] = {"127.0.0.1:" + p + "/", "localhost:" + p + "/", "[::1]:" + p + "/",
                                     ns_->host_address + ":" + p + "/", "127.0.0.1:" + p + "/clipboard?x="};
        // Today's answer to a ping that cannot be read.
        const HttpAnswer unreadable = [&] {
            json broken = record("victim", ns_->inside_address, "4444");
            broken["api_port"] = 4444;
            return ns_->ping(from_inside("/v3/agents/ping"), broken, scratch_);
        }();
        ASSERT_EQ(unreadable.status, 400) << unreadable.body;
        int n = 0;
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            const std::string user = "victim" + std::to_string(n++);
            const auto answer = ns_->ping(from_inside("/v3/agents/ping"), record(user, text, "4444"), scratch_);
            EXPECT_EQ(answer.status, unreadable.status) << answer.body << reg_->out();
            EXPECT_EQ(answer.body, unreadable.body);
            // The card-access address likewise.
            const auto service = ns_->ping(from_inside("/v3/agents/ping"),
                                           record(user + "-service", ns_->inside_address, "4444", text), scratch_);
            EXPECT_EQ(service.status, unreadable.status) << service.body;
        }
        EXPECT_EQ(agents(), json::array()) << "nothing is stored";
        const auto consent = v3_request(local(""), "POST", "/v3/consent", json{{"codeWord", "word-0815"}}.dump());
        EXPECT_EQ(answered_json(consent, reg_->out())["data"]["consentState"], "REQUIRED");
        const auto validation = v3_request(local(""), "POST", "/v3/validate", json{{"consents", json::array()}}.dump());
        EXPECT_EQ(answered_json(validation, reg_->out())["data"]["consentState"], "REQUIRED");
        EXPECT_FALSE(v4->reached()) << "the registry called 127.0.0.1:" << port;
        EXPECT_FALSE(v6->reached()) << "the registry called [::1]:" << port;
        EXPECT_FALSE(veth->reached()) << "the registry called " << ns_->host_address << ":" << port;
    }
}

// Guests at an address that never answers do not keep a user of this
// machine from being reached: the user's consent is approved within the
// consent's own bound, however many guests there are, and a guest that
// passes running could not reach leaves the store with one WARN.
TEST_F(RegistryElsewhere, GuestsThatNeverAnswerDoNotCrowdOutTheMachinesUser) {
    constexpr int kGuests = 400;
    const std::string user = login_of(0);
    const std::string word = "word-4711";
    start(netlink_modes()[0], {{"VRK_REG_GUESTS_PER_ADDRESS", std::to_string(kGuests)},
                               {"VRK_REG_GUESTS", std::to_string(kGuests)}});
    // An address beyond the namespace's end of the veth: the namespace drops what is sent there.
    const std::string void_address = "10.204." + std::to_string(::getpid() % 250) + ".9";
    const RouteIntoTheVoid route(void_address, ns_->inside_address);
    ASSERT_TRUE(route.added());

    // The user's own instance, registered on this machine.
    RegistryStandIn instance({.script = json{{"paths",
                                              {{"/clipboard", {{"status", 200}, {"body", json{{"success", true}, {"data", word}}.dump()}}},
                                               {"/ru/" + user, {{"status", 200}, {"body", json{{"success", true}, {"data", true}}.dump()}}}}}}});
    const json own = record(user, "127.0.0.1", std::to_string(instance.port()));
    ASSERT_EQ(v3_request(local(""), "POST", "/v3/agents/ping", own.dump(), {bearer(kToken)}).status, 200);

    std::vector<json> guests;
    for (int i = 0; i < kGuests; ++i) guests.push_back(record("guest" + std::to_string(i), void_address, "4444"));
    const std::vector<long> statuses = ns_->ping_all(from_inside("/v3/agents/ping"), guests, scratch_);
    ASSERT_EQ(statuses, std::vector<long>(kGuests, 200)) << reg_->out();
    ASSERT_EQ(agents().size(), static_cast<std::size_t>(kGuests + 1));

    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass + 1));
        const auto answer = v3_request(local(""), "POST", "/v3/consent", json{{"codeWord", word}}.dump());
        const json data = answered_json(answer, reg_->out())["data"];
        ASSERT_EQ(data["consentState"], "APPROVED") << data;
        const auto consent = base64::decode(data["consent"].get<std::string>());
        ASSERT_TRUE(consent);
        EXPECT_EQ(json::parse(*consent)["agent"]["username"], user);
    }
    // Every guest is gone: called and never answered, or three passes running not reached.
    const json left = agents();
    ASSERT_EQ(left.size(), 1u) << left.size();
    EXPECT_EQ(left[0]["username"], user);
    const std::string log = reg_->out();
    const auto unreached = lines_with(log, "dropped a registration from elsewhere that 3 passes running could not reach");
    const auto inactive = lines_with(log, "[cleanup] inactive user, removing from registry:guest");
    EXPECT_EQ(unreached.size() + inactive.size(), static_cast<std::size_t>(kGuests)) << "one line for each guest";
    EXPECT_FALSE(unreached.empty());
    std::set<std::string> named;
    for (const auto& line : unreached) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(line, found, std::regex("WARN .*user=\"(guest[0-9]+)\" port=4444$"))) << line;
        named.insert(found[1]);
    }
    EXPECT_EQ(named.size(), unreached.size()) << "one WARN for each guest dropped";
}

// Guests are bounded from one source address: a registration beyond the
// bound is refused (as a full store refuses one, with one WARN) and stores
// nothing, while a guest registering again and a user of this machine are
// taken.
TEST_F(RegistryElsewhere, GuestsAreBoundedFromOneAddress) {
    start(netlink_modes()[0], {{"VRK_REG_GUESTS_PER_ADDRESS", "3"}, {"VRK_REG_GUESTS", "5"}});
    std::vector<json> guests;
    for (int i = 0; i < 4; ++i) guests.push_back(record("guest" + std::to_string(i), ns_->inside_address, "4444"));
    guests.push_back(guests[0]);
    const std::vector<long> statuses = ns_->ping_all(from_inside("/v3/agents/ping"), guests, scratch_);
    EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 503, 200})) << reg_->out();
    EXPECT_EQ(agents().size(), 3u);
    const json own = record(login_of(0), "127.0.0.1", "4444");
    EXPECT_EQ(v3_request(local(""), "POST", "/v3/agents/ping", own.dump(), {bearer(kToken)}).status, 200);
    EXPECT_EQ(agents().size(), 4u);
    const auto lines = logged("refused a registration from elsewhere: the registry holds as many guests as it takes");
    ASSERT_EQ(lines.size(), 1u) << reg_->out();
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("WARN .*peer=" + ns_->inside_address + " port=[0-9]+")))
        << lines[0];
}

}  // namespace
}  // namespace vrk::test
