// vrk-api serves only the account that runs it: a program of another account
// of the machine (uid 65534 here, the suite runs as root) is refused before
// any route runs. Of the other accounts only root (a registry run as a system
// service) reaches the registry's callbacks, which keep their token; a
// registry run by a third account (uid 2600, the real vrk-reg), or whoever
// listens on the registry's port, is refused them as every other route.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/ports.hpp"
#include "support/tls_pair.hpp"
#include "support/unprivileged.hpp"

namespace vrk::test {
namespace {

using nlohmann::json;

constexpr uid_t kNobody = kUnprivilegedUid;
const std::string kToken = "peer-check-token";
const std::string kOrigin = "https://a.example";
const std::string kRefusal = "Requests from another account of this machine are not allowed";
const std::string kWarning = "refused a request from another account";
const std::string kAddress = "/v3/modules/beid/apps/token/readers/r1/address";
const std::string kCreateType = "/v3/modules/fileexchange/apps/file/create-type";

const json kScenario = {
    {"readers", {{{"id", "r1"}, {"name", "Reader One"}, {"card", {{"atr", "3B9813400AA503010101AD1311"}}}}}},
    {"methods", {{"/beid.G_Beid_Service/readAddress", {{"reply", {{"zip_code", "1000"}}}}}}}};

ApiOptions options(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--cors", base64::encode(kOrigin)});
    return {.scenario = kScenario, .args = std::move(args), .env = {{"VRK_REG_TOKEN", kToken}}};
}

// The user name vrk-api runs under, as "/ru/{id}" compares it.
std::string own_user_name() {
    const char* name = ::getenv("USER");
    return ::geteuid() == 0 ? "root" : (name != nullptr ? name : "");
}

// One request, made by this process or by a process of uid 65534.
struct Call {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
};

// The folder a type is bound to: outside the user folder, in the test's own.
const TempDir& type_folder() {
    static const TempDir folder;
    return folder;
}

std::vector<Call> refused_calls() {
    const json create = {{"entity", "e"}, {"type", "t"}, {"initPath", {type_folder().path().string()}}};
    return {
        {"readers", "GET", "/v3/readers", ""},
        {"Belgian eID address", "GET", kAddress, ""},
        {"create-type", "POST", kCreateType, create.dump()},
        {"info", "GET", "/info", ""},
        {"device-key", "GET", "/device-key", ""},
    };
}

std::vector<std::pair<std::string, std::string>> headers_of(const Call& call) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-CSRF-Token", client_marker()},
                                                                {"Origin", kOrigin}};
    if (!call.body.empty()) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

HttpAnswer as_nobody(const std::string& base, const Call& call) {
    return http_request_as(kNobody, call.method, base + call.path, headers_of(call), call.body, !call.body.empty());
}

HttpAnswer as_self(const std::string& base, const Call& call) {
    return http_request(call.method, base + call.path, headers_of(call), call.body, !call.body.empty());
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class PeerAccount : public ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start(options()); }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
        ApiWithSimulator::SetUp();
    }
    static std::string base() { return "https://127.0.0.1:" + std::to_string(api().port()); }
};

TEST_F(PeerAccount, AnotherAccountIsRefusedBeforeAnyRouteRuns) {
    for (const auto& call : refused_calls()) {
        SCOPED_TRACE(call.name);
        const auto answer = as_nobody(base(), call);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kRefusal);
    }
    // Nothing ran: no card call, no type stored.
    EXPECT_TRUE(journal().empty()) << journal().size();
    EXPECT_FALSE(std::filesystem::exists(api().folder() / "file-exchange.json"));

    // One warning for the account, with its uid and port, without the requests' text.
    ASSERT_TRUE(logged(kWarning)) << output();
    const auto warnings = lines_with(output(), kWarning);
    ASSERT_EQ(warnings.size(), 1u) << output();
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex("uid=65534\\b.*port=[0-9]+"))) << warnings[0];
    for (const auto& call : refused_calls()) EXPECT_EQ(warnings[0].find(call.path), std::string::npos) << warnings[0];

    // The account that runs vrk-api is served.
    for (const auto& call : refused_calls()) {
        SCOPED_TRACE(call.name);
        const auto answer = as_self(base(), call);
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_EQ(methods_of(journal()), (std::vector<std::string>{"/reader.G_Reader_Service/getReaders",
                                                               "/reader.G_Reader_Service/getReaders",
                                                               "/beid.G_Beid_Service/readAddress"}));
}

// vrk-reg run as `uid` from a copy every account can run, in a folder of
// that account's with the TLS pair, listening on 127.0.0.1:`port`.
class RegistryAs {
public:
    RegistryAs(uid_t uid, int port) : folder_(unprivileged_root()) {
        copy_tls_pair(folder_.path());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
            if (::chown(entry.path().c_str(), uid, uid) != 0) ADD_FAILURE() << "cannot give " << entry.path();
        if (::chown(folder_.path().c_str(), uid, uid) != 0) ADD_FAILURE() << "cannot give " << folder_.path();
        const std::string program = unprivileged_copy(VRK_REG_BIN).string();
        const std::string id = std::to_string(uid);
        std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                         program, "-U", folder_.path().string(), "-s", "127.0.0.1", "-p",
                                         std::to_string(port), "--log", "none"};
        const std::string out = (folder_.path() / "reg.out").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder_.path().c_str()) != 0) ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("VRK_REG_TOKEN", kToken.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp("setpriv", args.data());
            ::_exit(127);
        }
        port_ = port;
    }
    ~RegistryAs() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    RegistryAs(const RegistryAs&) = delete;
    RegistryAs& operator=(const RegistryAs&) = delete;

    // Whether it listens within the bound.
    bool listening() const {
        return wait_until([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return connected;
        });
    }
    std::string output() const { return read_text(folder_.path() / "reg.out"); }

private:
    TempDir folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A vrk-api that registers with the registry on 127.0.0.1:`registry_port`.
ApiOptions registering(int registry_port, const std::filesystem::path& clipboard) {
    ApiOptions registering = options({"--reg.server_address", "127.0.0.1", "--reg.port", std::to_string(registry_port),
                                      "--api.server_address", "127.0.0.1"});
    registering.standalone = false;
    registering.env["VRK_CLIPBOARD_FILE"] = clipboard.string();
    return registering;
}

// A registry run by a third account is no registry of this user's: its
// account is refused the callbacks as every other route.
class RegistryAccount : public testing::Test {
protected:
    static constexpr uid_t kRegistryUid = 2600;

    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    static void start_shared() {
        if (::geteuid() != 0 || why_not_unprivileged()) return;
        registry_port_ = unused_port();
        registry_ = std::make_unique<RegistryAs>(kRegistryUid, registry_port_);
        if (!registry_->listening()) return;
        clipboard_ = std::make_unique<TempDir>();
        api_ = std::make_unique<ApiInstance>(registering(registry_port_, clipboard()));
    }
    static void TearDownTestSuite() {
        api_.reset();
        registry_.reset();
        clipboard_.reset();
    }
    void SetUp() override {
        suite_start_.check();
        if (HasFatalFailure() || IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other accounts";
        if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
        ASSERT_TRUE(registry_ && registry_->listening()) << (registry_ ? registry_->output() : "");
        ASSERT_TRUE(api_ && api_->port() != 0) << (api_ ? vrk::test::last_lines(api_->output()) : "");
    }

    static std::filesystem::path clipboard() { return clipboard_->path() / "clipboard"; }
    static std::string base() { return "https://127.0.0.1:" + std::to_string(api_->port()); }
    static ApiInstance& api() { return *api_; }

    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline int registry_port_ = 0;
    static inline std::unique_ptr<RegistryAs> registry_;
    static inline std::unique_ptr<TempDir> clipboard_;
    static inline std::unique_ptr<ApiInstance> api_;
};

const std::vector<std::pair<std::string, std::string>> kBearer = {{"Authorization", "Bearer " + kToken}};

// Each of the four callbacks, with the registry token, sent as `uid`: refused as any route.
void expect_callbacks_refused(const std::string& base, uid_t uid, const std::string& user) {
    for (const std::string& path : {"/ru/" + user, std::string("/clipboard"), std::string("/event/ds-ping"),
                                    std::string("/event/ds-ping/clipboard")}) {
        SCOPED_TRACE(path);
        const auto answer = http_request_as(uid, "GET", base + path, kBearer);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kRefusal);
    }
}

void expect_callbacks_refused_to_nobody(const std::string& base) {
    expect_callbacks_refused(base, kNobody, own_user_name());
}

TEST_F(RegistryAccount, ARegistryOfAThirdAccountIsRefusedTheCallbacks) {
    write_text(clipboard(), "  code-1 ");
    expect_callbacks_refused(base(), kRegistryUid, own_user_name());
    EXPECT_EQ(read_text(clipboard()), "  code-1 ");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/ru/x/y"}, {"POST", "/clipboard"}, {"GET", "/info"}, {"GET", "/v3/readers"}}) {
        SCOPED_TRACE(method + " " + path);
        const auto answer = http_request_as(kRegistryUid, method, base() + path, kBearer);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kRefusal);
    }
    // The user's own account (here root) is answered them.
    EXPECT_EQ(api().data_of(http_request("GET", base() + "/ru/" + own_user_name(), kBearer)), true);
    EXPECT_EQ(api().data_of(http_request("GET", base() + "/clipboard", kBearer)), "  code-1 ");
}

TEST_F(RegistryAccount, AnotherAccountIsRefusedTheCallbacks) {
    write_text(clipboard(), "the user's text");
    expect_callbacks_refused_to_nobody(base());
    EXPECT_EQ(read_text(clipboard()), "the user's text");
    ASSERT_TRUE(api().logged(kWarning)) << api().output();
    bool named = false;
    for (const auto& line : lines_with(api().output(), kWarning))
        named = named || std::regex_search(line, std::regex("uid=65534\\b"));
    EXPECT_TRUE(named) << api().output();
    // The account that runs vrk-api is served as before.
    EXPECT_EQ(api().data_of(http_request("GET", base() + "/clipboard", kBearer)), "the user's text");
}

// Where netlink is refused, the kernel's tables tell the same accounts apart.
TEST(PeerAccountTables, NetlinkRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other accounts";
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    constexpr uid_t kRegistryUid = 2600;
    const int registry_port = unused_port();
    const RegistryAs registry(kRegistryUid, registry_port);
    ASSERT_TRUE(registry.listening()) << registry.output();
    const TempDir clipboard;
    ApiOptions refused = registering(registry_port, clipboard.path() / "clipboard");
    refused.env["LD_PRELOAD"] = VRK_NO_NETLINK;
    refused.log = "vrk_api_main=info,vrk_api=info,vrk_api::http::server=debug";
    ApiInstance api(refused);
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string base = "https://127.0.0.1:" + std::to_string(api.port());

    expect_callbacks_refused(base, kRegistryUid, own_user_name());
    expect_callbacks_refused_to_nobody(base);
    EXPECT_EQ(as_self(base, {"readers", "GET", "/v3/readers", ""}).status, 200);
    EXPECT_EQ(api.data_of(http_request("GET", base + "/ru/" + own_user_name(), kBearer)), true);
    EXPECT_EQ(http_request_as(kRegistryUid, "GET", base + "/v3/readers", headers_of({})).status, 403);
    EXPECT_TRUE(api.logged("peer looked up in the TCP tables")) << api.output();
}

// A socket of `uid` listening on 127.0.0.1 at a port the kernel picks,
// held by a child process until this goes.
class ListenerOf {
public:
    explicit ListenerOf(uid_t uid) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                ::_exit(3);
            const int port = ntohs(address.sin_port);
            if (::write(ready[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(4);
            char byte;
            (void)::read(release_[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        if (::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
        ::close(ready[0]);
    }
    ~ListenerOf() {
        ::close(release_[1]);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    ListenerOf(const ListenerOf&) = delete;
    ListenerOf& operator=(const ListenerOf&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    int port_ = 0;
};

// vrk-api run by uid 65534 (the user), registering on a port a third account
// (uid 2600) listens on before any registry runs: whoever listens there is no
// registry of the user's. The callbacks serve root (a registry run as a
// system service) and the user's own account only.
TEST(RegistryCallbacks, ServeRootAndTheUsersOwnAccountOnly) {
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    constexpr uid_t kAttacker = 2600;
    const passwd* entry = ::getpwuid(kNobody);
    if (entry == nullptr) GTEST_SKIP() << "uid 65534 has no user-database entry";
    const std::string user = entry->pw_name;
    const ListenerOf squatter(kAttacker);
    ASSERT_NE(squatter.port(), 0);

    const TempDir clipboard_folder(unprivileged_root());
    const auto clipboard = clipboard_folder.path() / "clipboard";
    const auto give = [&] {
        for (const auto& path : {clipboard_folder.path(), clipboard})
            if (::chown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "cannot give " << path;
    };
    write_text(clipboard, "");
    give();
    ApiOptions o = registering(squatter.port(), clipboard);
    o.unprivileged = true;
    // The registry it starts when none answers: the user's own (it finds the port taken).
    o.args.insert(o.args.end(), {"--root.reg.path", unprivileged_copy(VRK_REG_BIN).parent_path().string()});
    ApiInstance api(o);
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string base = "https://127.0.0.1:" + std::to_string(api.port());

    write_text(clipboard, "the user's text");
    give();
    expect_callbacks_refused(base, kAttacker, user);
    EXPECT_EQ(read_text(clipboard), "the user's text");

    // Root's registry is answered them, with the token as before.
    EXPECT_EQ(api.data_of(http_request("GET", base + "/ru/" + user, kBearer)), true);
    EXPECT_EQ(api.data_of(http_request("GET", base + "/ru/someone-else", kBearer)), false);
    EXPECT_EQ(api.data_of(http_request("GET", base + "/clipboard", kBearer)), "the user's text");
    EXPECT_EQ(read_text(clipboard), "");
    EXPECT_EQ(http_request("GET", base + "/event/ds-ping", kBearer).status, 202);
    EXPECT_EQ(http_request("GET", base + "/event/ds-ping/clipboard", kBearer).status, 202);
    EXPECT_NE(http_request("GET", base + "/ru/" + user, {{"Authorization", "Bearer nope"}}).status, 200);
    // Root reaches nothing else of the user's.
    for (const std::string path : {"/info", "/v3/readers"}) {
        const auto answer = http_request("GET", base + path, headers_of({}));
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(answer.body, kRefusal);
    }
    // The user's own registry (its own account) is answered them.
    EXPECT_EQ(api.data_of(http_request_as(kNobody, "GET", base + "/ru/" + user, kBearer)), true);
    EXPECT_EQ(http_request_as(kNobody, "GET", base + "/event/ds-ping", kBearer).status, 202);
}

// Without a registry (standalone) no other account is served the callbacks.
TEST_F(PeerAccount, WithoutARegistryNoOtherAccountIsAnsweredTheCallbacks) {
    expect_callbacks_refused_to_nobody(base());
    EXPECT_EQ(data_of(http_request("GET", base() + "/ru/" + own_user_name(), kBearer)), true);
}

// Plain HTTP and IPv6 loopback are judged alike; each start has its own warning.
TEST(PeerAccountServers, HttpAndIpv6Loopback) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string scheme;
        std::string host;
    } cases[] = {
        {"HTTP", {"--http"}, "http", "127.0.0.1"},
        {"IPv6", {"--api.server_address", "[::1]"}, "https", "[::1]"},
        {"IPv6 HTTP", {"--http", "--api.server_address", "[::1]"}, "http", "[::1]"},
    };
    const Call readers{"readers", "GET", "/v3/readers", ""};
    const Call device_key{"device-key", "GET", "/device-key", ""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiInstance api(options(c.args));
        ASSERT_NE(api.port(), 0) << api.output();
        const std::string base = c.scheme + "://" + c.host + ":" + std::to_string(api.port());
        api.mark_journal();
        for (const auto& call : {readers, device_key, readers}) {
            const auto answer = as_nobody(base, call);
            EXPECT_EQ(answer.status, 403) << call.name;
            EXPECT_EQ(answer.body, kRefusal);
        }
        EXPECT_TRUE(api.journal().empty());
        // No registry: the callbacks are refused as the rest.
        const auto ru = http_request_as(kNobody, "GET", base + "/ru/" + own_user_name(),
                                        {{"Authorization", "Bearer " + kToken}});
        EXPECT_EQ(ru.status, 403);
        EXPECT_EQ(ru.body, kRefusal);
        EXPECT_EQ(as_self(base, readers).status, 200);
        EXPECT_EQ(as_self(base, device_key).status, 200);
        ASSERT_TRUE(api.logged(kWarning)) << api.output();
        EXPECT_EQ(lines_with(api.output(), kWarning).size(), 1u) << api.output();
    }
}

}  // namespace
}  // namespace vrk::test
