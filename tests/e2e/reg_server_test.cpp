// vrk-reg as a program: started on a loopback port with a temporary user
// folder (TLS pair and device keys), driven over HTTPS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "support/http_client.hpp"
#include "support/machine_addresses.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"
#include "support/tls_pair.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kToken = "T-registry-secret-4711";
constexpr const char* kOriginA = "https://a.example";
constexpr const char* kOriginB = "https://b.example";

std::string own_user() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A user folder with the TLS pair and the device keys.
void prepare_folder(const fs::path& folder) {
    copy_tls_pair(folder);
    ASSERT_TRUE(security::init_device_keys(folder));
}

// The signed envelope's data, after checking the signature over its exact text.
json signed_data(const HttpAnswer& answer, const fs::path& folder) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body, nullptr, false);
    const std::string prefix = R"({"success":true,"data":)";
    if (!body.is_object() || !body.contains("signature") || !answer.body.starts_with(prefix)) {
        ADD_FAILURE() << "not a signed envelope: " << answer.body;
        return nullptr;
    }
    const std::string signature = body["signature"].get<std::string>();
    const std::string suffix = R"(,"signature":")" + signature + R"("})";
    if (!answer.body.ends_with(suffix)) {
        ADD_FAILURE() << "members out of order: " << answer.body;
        return nullptr;
    }
    const std::string data = answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - suffix.size());
    const auto key = key_from_public_b64(read_text(folder / "device.pub"));
    EXPECT_TRUE(verifies(key, data, signature)) << data;
    return body["data"];
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_folder(dir_.path());
        port_ = vrk::test::unused_port();
        base_ = "https://127.0.0.1:" + std::to_string(port_);
        own_origin_ = "https://localhost.example:" + std::to_string(port_);
    }

    // Starts the registry with the Done-when command line plus `extra`.
    std::unique_ptr<RegProcess> start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                                      std::string tag = "reg") {
        std::vector<std::string> args{"-U", dir_.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port_),
                                      "--workers", "2", "--cors", base64::encode(own_origin_), "--env", "prod",
                                      "--log", "none,vrk_api=debug", "--response.checksum"};
        for (auto& e : extra) args.push_back(std::move(e));
        env.emplace("VRK_REG_TOKEN", kToken);
        auto process = std::make_unique<RegProcess>(dir_.path(), std::move(args), std::move(env), std::move(tag));
        return process;
    }

    bool serving(RegProcess& process) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (!process.running()) return false;
            try {
                if (http_request("GET", base_ + "/alive").status == 200) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    HttpAnswer v3(const std::string& method, const std::string& path, const std::string& body = {},
                  Headers headers = {}) {
        headers.emplace_back("X-CSRF-Token", marker());
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(method, base_ + path, headers, body, !body.empty());
    }

    HttpAnswer ping(const json& record, const std::optional<std::string>& bearer = std::string(kToken)) {
        Headers headers;
        if (bearer) headers.emplace_back("Authorization", "Bearer " + *bearer);
        return v3("POST", "/v3/agents/ping", record.dump(), headers);
    }

    static std::string marker() {
        const char* value = std::getenv("VRK_CLIENT_MARKER");
        return value != nullptr ? value : "vrk-web-client";
    }

    static json agent_request(const std::string& user, const std::string& machine_id, json cors,
                              const std::string& hostname = "box", const std::string& port = "51001",
                              const std::string& pid = "4242") {
        return json{{"username", user},       {"hostname", hostname},    {"api_ip", "localhost"},
                    {"api_port", port},       {"api_pid", pid},          {"sandbox_ip", "localhost"},
                    {"sandbox_port", "51002"}, {"sandbox_pid", "4343"},  {"consent_token", nullptr},
                    {"machine_id", machine_id}, {"cors", std::move(cors)}};
    }

    json agents() { return signed_data(v3("GET", "/v3/agents"), dir_.path()); }

    TempDir dir_;
    int port_ = 0;
    std::string base_;
    std::string own_origin_;
};

TEST_F(Registry, StartsServesAliveWithTheSecurityHeaders) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->out() << reg->err();
    const std::string out = reg->out();
    EXPECT_EQ(out.substr(0, out.find('\n')), "Started Registry in folder: \"" + dir_.path().string() + "\"");
    EXPECT_NE(out.find("Registry log file NOT activated"), std::string::npos);
    EXPECT_NE(out.find("==> [REG] DS central Registry disabled"), std::string::npos);

    const auto alive = http_request("GET", base_ + "/alive");
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.headers.first("strict-transport-security"), "max-age=63072000; preload");
    EXPECT_EQ(alive.headers.first("content-security-policy"), "DENY");
    EXPECT_EQ(alive.headers.first("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(alive.headers.first("pragma"), "no-cache");
    EXPECT_EQ(alive.headers.first("cache-control"), "no-cache,no-store,max-age=0");
    EXPECT_EQ(alive.headers.first("expires"), "-1");
    EXPECT_FALSE(alive.headers.first("x-frame-options"));
}

struct RefusedStart {
    const char* name;
    std::vector<std::string> args;
    bool remove_key;
    int status;
    const char* message;
};

TEST_F(Registry, RefusesBadCommandLinesAndMissingKeys) {
    const std::string port = std::to_string(port_);
    const std::vector<RefusedStart> cases = {
        {"env in capitals", {"--env", "PROD"}, false, 2, "PROD"},
        {"env description", {"--env", "production"}, false, 2, "production"},
        {"log twice", {"--log", "a", "--log", "b"}, false, 2, "--log"},
        {"workers too large", {"--workers", "65536"}, false, 2, "65536"},
        {"http without the key", {"-U", dir_.path().string(), "-s", "127.0.0.1", "-p", port, "--http"}, true, 1,
         "PEM file <vrk.pem> not found, is needed to start the Registry."},
    };
    for (const auto& c : cases) {
        if (c.remove_key) fs::rename(dir_ / "vrk.pem", dir_ / "vrk.pem.kept");
        RegProcess reg(dir_.path(), c.args, {{"VRK_REG_TOKEN", kToken}});
        EXPECT_EQ(reg.wait_exit(), c.status) << c.name;
        EXPECT_NE(reg.err().find(c.message), std::string::npos) << c.name << ": " << reg.err();
        EXPECT_TRUE(reg.out().starts_with("Started Registry in folder: ")) << c.name;
        if (c.remove_key) fs::rename(dir_ / "vrk.pem.kept", dir_ / "vrk.pem");
    }
}

TEST_F(Registry, ASecondRegistryOnTheSamePortEndsAndTheFirstServesOn) {
    auto first = start();
    ASSERT_TRUE(serving(*first)) << first->err();
    auto second = start({}, {}, "second");
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_TRUE(second->err().starts_with("Error: ")) << second->err();
    EXPECT_EQ(http_request("GET", base_ + "/alive").status, 200);
}

// A "consent.key" that can be neither read nor replaced (a folder stands in its
// place) does not keep the registry from serving page discovery; the next
// start, with the place usable again, stores a key there.
TEST_F(Registry, StartsWhenTheConsentKeyCanNeitherBeReadNorStored) {
    fs::create_directories(dir_ / "consent.key" / "x");
    {
        auto reg = start();
        ASSERT_TRUE(serving(*reg)) << reg->out() << reg->err();
        ASSERT_EQ(ping(agent_request("zoë", "another-machine", json::array())).status, 200);
        EXPECT_EQ(signed_data(v3("GET", "/v3/agents/zo%C3%AB"), dir_.path())["username"], "zoë");
        EXPECT_TRUE(fs::is_directory(dir_ / "consent.key"));
    }
    fs::remove_all(dir_ / "consent.key");
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->out() << reg->err();
    EXPECT_TRUE(fs::is_regular_file(dir_ / "consent.key"));
}

TEST_F(Registry, ServesWithAnEmptyCorsListAndZeroWorkers) {
    std::vector<std::string> args{"-U", dir_.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port_),
                                  "--workers", "0", "--cors", "", "-f", "-q", "--ds.server_address", "ds.example",
                                  "--enable.jwt", "--ds.reg"};
    RegProcess reg(dir_.path(), std::move(args), {{"VRK_REG_TOKEN", kToken}});
    bool up = false;
    for (int i = 0; i < 200 && !up && reg.running(); ++i) {
        try {
            up = http_request("GET", base_ + "/alive", {{"Authorization", "Bearer x"}}).status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(up) << reg.out() << reg.err();
    const std::string out = reg.out();
    EXPECT_NE(out.find("Registry log file activated"), std::string::npos);
    EXPECT_NE(out.find("==> [REG] DS central Registry URI: \"ds.example\" - [true]"), std::string::npos) << out;
    EXPECT_NE(out.find("validate_cors_list::"), std::string::npos) << out;
    // JWT on: without a bearer header even /info is refused.
    const auto refused = http_request("GET", base_ + "/info");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.first("www-authenticate"), "Bearer");
    const auto info = http_request("GET", base_ + "/info", {{"Authorization", "Bearer anything"}});
    const json data = signed_data(info, dir_.path());
    EXPECT_EQ(data["vrkInfoAPI"]["service"]["distributionServiceUrl"], "https://ds.example/v3_5");
    EXPECT_EQ(data["vrkInfoAPI"]["service"]["dsRegistryActivated"], true);
    EXPECT_EQ(data["vrkInfoAPI"]["jwtEnabled"], true);
}

// DNS rebinding: a page under another name that reaches the registry's
// address is refused; this machine's names and the configured DNS name are served.
TEST_F(Registry, ServesOnlyRequestsWhoseHostNamesThisMachine) {
    auto reg = start({"--dns", "vrk.example.test"});
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string p = std::to_string(port_);
    const std::pair<std::string, long> cases[] = {
        {"localhost:" + p, 200},      {"127.0.0.1:" + p, 200},   {"vrk.example.test:" + p, 200},
        {"rebind.example:" + p, 400}, {"rebind.example", 400},   {"vrk.example.test.evil:" + p, 400},
    };
    for (const auto& [host, status] : cases) {
        const auto answer = http_request("GET", base_ + "/alive", {{"Host", host}});
        EXPECT_EQ(answer.status, status) << host;
        if (status == 400) EXPECT_EQ(answer.body, "") << host;
    }
}

TEST_F(Registry, AnEmptyStoreAnswersAnEmptyListAndDone) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    EXPECT_EQ(agents(), json::array());
    EXPECT_EQ(signed_data(v3("PATCH", "/v3/cleanup"), dir_.path()), "done");
    const auto unmarked = http_request("GET", base_ + "/v3/agents");
    EXPECT_EQ(unmarked.status, 404);
    EXPECT_EQ(unmarked.body, "");
}

TEST_F(Registry, RefusesPingsWithoutTheTokenOrWithAnUnreadableBody) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const json record = agent_request("alice", "m", json::array({kOriginA}));
    for (const auto& bearer : {std::optional<std::string>(), std::optional<std::string>("Tx")}) {
        const auto answer = ping(record, bearer);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Unauthorized"})");
    }
    json numeric = record;
    numeric["api_port"] = 51001;
    const auto bad = ping(numeric);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["code"], 106997);
    EXPECT_EQ(agents(), json::array());
    EXPECT_EQ(reg->out().find(kToken), std::string::npos);
}

TEST_F(Registry, RegistersListsAndFindsInstances) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string me = own_user();
    ASSERT_EQ(ping(agent_request(me, security::get_vrk_machine_id(), json::array({kOriginA}))).status, 200);
    const auto foreign = ping(agent_request("zoë", "another-machine", json::array({kOriginB})));
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.body, "");

    const json listed = agents();
    ASSERT_EQ(listed.size(), 2u);
    const std::vector<std::string> keys{"username", "hostname",    "apiIp",          "apiPort",
                                        "apiPid",   "sandboxIp",   "sandboxPort",    "sandboxPid",
                                        "apiLastUsed", "validityInDays", "connectionState"};
    for (const auto& agent : listed) {
        std::vector<std::string> got;
        for (auto it = agent.begin(); it != agent.end(); ++it) got.push_back(it.key());
        // nlohmann sorts keys: check the set here, the order on the raw text below.
        EXPECT_EQ(got.size(), 11u);
        EXPECT_EQ(agent["validityInDays"], "365");
        EXPECT_EQ(agent["connectionState"], "ONLINE");
        EXPECT_TRUE(std::regex_match(agent["apiLastUsed"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")));
    }
    const std::string raw = v3("GET", "/v3/agents/zo%C3%AB").body;
    std::size_t at = 0;
    for (const auto& key : keys) {
        const auto found = raw.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in order in " << raw;
        at = found;
    }
    const json zoe = signed_data(v3("GET", "/v3/agents/zo%C3%AB"), dir_.path());
    EXPECT_EQ(zoe["username"], "zoë");

    for (const std::string path : {"/v3/agents/ZO%C3%8B", "/v3/agents/ping"}) {
        const auto missing = v3("GET", path);
        EXPECT_EQ(missing.status, 500) << path;
        EXPECT_EQ(missing.body,
                  R"({"success":false,"code":113140,"description":"Agent not found - please restart the halvane"})");
    }

    // A later registration keeps the host name and takes the port and the time.
    ASSERT_EQ(ping(agent_request("zoë", "another-machine", json::array({kOriginB}), "elsewhere", "52000")).status, 200);
    const json again = signed_data(v3("GET", "/v3/agents/zo%C3%AB"), dir_.path());
    EXPECT_EQ(again["hostname"], "box");
    EXPECT_EQ(again["apiPort"], "52000");
    EXPECT_GT(again["apiLastUsed"].get<std::string>(), zoe["apiLastUsed"].get<std::string>());

    // Only the local instance's origins reach the CORS set.
    const json info = signed_data(http_request("GET", base_ + "/info"), dir_.path());
    const auto cors = info["vrkInfoAPI"]["cors"];
    EXPECT_NE(std::find(cors.begin(), cors.end(), kOriginA), cors.end()) << cors;
    EXPECT_NE(std::find(cors.begin(), cors.end(), own_origin_), cors.end()) << cors;
    EXPECT_EQ(std::find(cors.begin(), cors.end(), kOriginB), cors.end()) << cors;
    EXPECT_EQ(http_request("GET", base_ + "/alive", {{"Origin", kOriginA}}).status, 200);
    const auto refused = http_request("GET", base_ + "/alive", {{"Origin", kOriginB}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Origin is not allowed to make this request");

    const auto busy = v3("PATCH", "/v3/cleanup");
    EXPECT_EQ(busy.status, 202);
    EXPECT_EQ(busy.body, "");
    // The handlers log at DEBUG (enabled here); the token is never among it.
    const std::string out = reg->out();
    EXPECT_NE(out.find("CORS:Some([\"https://a.example\"])"), std::string::npos) << out;
    EXPECT_NE(out.find("==> updating CORS for local registry"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
}

TEST_F(Registry, ConcurrentPingsAreAllAppliedWhole) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    std::vector<std::future<long>> answers;
    for (int i = 0; i < 100; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            const std::string n = std::to_string(i);
            return ping(agent_request("user" + std::to_string(i % 10), "m", nullptr, "box", "6" + n, "7" + n)).status;
        }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
    const json listed = agents();
    ASSERT_EQ(listed.size(), 10u);
    for (const auto& agent : listed) {
        const std::string port = agent["apiPort"];
        EXPECT_EQ(agent["apiPid"], "7" + port.substr(1)) << agent;
        EXPECT_EQ(std::stoi(port.substr(1)) % 10, std::stoi(agent["username"].get<std::string>().substr(4)));
    }
}

// ---------------------------------------------------------------- who registers which name

constexpr uid_t kNobody = 65534;
const std::string kOtherAccountRefusal = "Requests from another account of this machine are not allowed";
const std::string kRefusedWarning = "refused a registration under another account's user name";

std::string login_of(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

// Sends the plain-HTTP requests `requests` one after another on one
// keep-alive connection to 127.0.0.1:`port`, from a child process of `uid`;
// answers their statuses in order (empty when the child could not run).
std::vector<int> statuses_on_one_connection(uid_t uid, int port, const std::vector<std::string>& requests) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        std::string buffer;
        std::string statuses;
        char chunk[16384];
        for (const auto& request : requests) {
            for (std::size_t at = 0; at < request.size();) {
                const ssize_t n = ::send(sock, request.data() + at, request.size() - at, MSG_NOSIGNAL);
                if (n <= 0) ::_exit(5);
                at += static_cast<std::size_t>(n);
            }
            // One answer: its head, then as many body bytes as it declares.
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
                if (n <= 0) ::_exit(6);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            std::string head = buffer.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto length_at = head.find("\r\ncontent-length:");
            const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 17));
            while (buffer.size() < head_end + 4 + length) {
                const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
                if (n <= 0) ::_exit(7);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            statuses += buffer.substr(9, 3) + "\n";
            buffer.erase(0, head_end + 4 + length);
        }
        for (std::size_t at = 0; at < statuses.size();) {
            const ssize_t n = ::write(fds[1], statuses.data() + at, statuses.size() - at);
            if (n <= 0) ::_exit(8);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<int> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
    return out;
}

class Registrations : public Registry {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
        if (login_of(kNobody).empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";
        Registry::SetUp();
    }

    HttpAnswer ping_as(uid_t uid, const json& record) {
        return http_request_as(uid, "POST", base_ + "/v3/agents/ping",
                               {{"X-CSRF-Token", marker()}, {"Content-Type", "application/json"},
                                {"Authorization", std::string("Bearer ") + kToken}},
                               record.dump(), true);
    }

    std::vector<std::string> registered_names() {
        std::vector<std::string> names;
        for (const auto& agent : agents()) names.push_back(agent["username"]);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Registrations, AnotherAccountCannotRegisterUnderAUsersName) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string nobody = login_of(kNobody);
    const std::string victim = own_user();
    ASSERT_EQ(ping(agent_request(victim, "m", nullptr, "box", "51001")).status, 200);
    const json before = signed_data(v3("GET", "/v3/agents/" + victim), dir_.path());

    // Every spelling but the account's own login name, byte for byte.
    const std::string refused_names[] = {victim,         "Root",           "NOBODY",       "Nobody",
                                         nobody + " ",   " " + nobody,     nobody + "\n",  nobody + std::string(1, '\0'),
                                         "\xEF\xBD\x8E" "obody",  // a full-width "n"
                                         "", "flood-1"};
    for (const auto& name : refused_names) {
        SCOPED_TRACE(json(name).dump());
        const auto answer = ping_as(kNobody, agent_request(name, "m", nullptr, "box", "4444"));
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kOtherAccountRefusal);
    }
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + victim), dir_.path()), before) << "the victim's entry is unchanged";
    EXPECT_EQ(registered_names(), std::vector<std::string>{victim});

    // Its own name is taken, with a port it listens on.
    const ListenerAs own(kNobody, "127.0.0.1");
    ASSERT_NE(own.port(), 0);
    const std::string own_port = std::to_string(own.port());
    ASSERT_EQ(ping_as(kNobody, agent_request(nobody, "m", nullptr, "box", own_port)).status, 200);
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + nobody), dir_.path())["apiPort"], own_port);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{nobody, victim}));

    // One WARN for the account, with its uid and port and none of the names.
    std::vector<std::string> warnings;
    for (int i = 0; i < 400 && warnings.empty(); ++i) {
        warnings = lines_with(reg->out(), kRefusedWarning);
        if (warnings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(warnings.size(), 1u) << reg->out();
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex("WARN .*uid=65534\\b.*port=[0-9]+"))) << warnings[0];
    for (const std::string name : {"Nobody", "NOBODY", "flood-1", "root"})
        EXPECT_EQ(warnings[0].find(name), std::string::npos) << warnings[0];
}

// The same from every address of this machine (127.0.0.2, the interfaces'
// own, IPv4-mapped ones): the account is judged by its socket, not by the
// address it speaks from, and the store is unchanged.
TEST_F(Registrations, AnotherAccountFromAnyAddressOfThisMachineRegistersNoOtherName) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string victim = own_user();
    ASSERT_EQ(ping(agent_request(victim, "m", nullptr, "box", "51001")).status, 200);
    const json before = signed_data(v3("GET", "/v3/agents/" + victim), dir_.path());
    const auto headers = std::vector<std::pair<std::string, std::string>>{
        {"X-CSRF-Token", marker()}, {"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}};
    for (const auto& source : machine_sources()) {
        if (source.family != AF_INET) continue;  // the registry listens on 127.0.0.1
        for (const auto& [from, host] : std::vector<std::pair<std::string, std::string>>{
                 {source.address, "127.0.0.1"}, {"::ffff:" + source.address, "[::ffff:127.0.0.1]"}}) {
            SCOPED_TRACE(from);
            const std::string url = "https://" + host + ":" + std::to_string(port_) + "/v3/agents/ping";
            for (const std::string name : {victim, std::string("flood-1")}) {
                const auto answer = http_request_as_from(kNobody, from, "POST", url, headers,
                                                         agent_request(name, "m", nullptr, "box", "4444").dump(), true);
                EXPECT_EQ(answer.status, 403) << name;
                EXPECT_EQ(answer.body, kOtherAccountRefusal);
            }
        }
    }
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + victim), dir_.path()), before) << "the victim's entry is unchanged";
    EXPECT_EQ(registered_names(), std::vector<std::string>{victim});
}

// Ten thousand registrations of one account, half under names not its own,
// leave it one entry; the store still takes a new user.
TEST_F(Registrations, AFloodFromOneAccountHoldsOneEntry) {
    auto reg = start({"--http"});
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string nobody = login_of(kNobody);
    const ListenerAs own(kNobody, "127.0.0.1");
    ASSERT_NE(own.port(), 0);
    const std::string own_port = std::to_string(own.port());
    std::vector<std::string> requests;
    for (int i = 0; i < 10000; ++i) {
        const std::string name = i % 2 == 0 ? nobody : "flood-" + std::to_string(i);
        const std::string body =
            agent_request(name, "m", nullptr, "h" + std::to_string(i), own_port, std::to_string(10000 + i)).dump();
        requests.push_back("POST /v3/agents/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: " + marker() +
                           "\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    }
    const std::vector<int> statuses = statuses_on_one_connection(kNobody, port_, requests);
    ASSERT_EQ(statuses.size(), requests.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) ASSERT_EQ(statuses[i], i % 2 == 0 ? 200 : 403) << i;

    EXPECT_EQ(registered_names(), std::vector<std::string>{nobody});
    const json entry = signed_data(v3("GET", "/v3/agents/" + nobody), dir_.path());
    EXPECT_EQ(entry["apiPid"], "19998") << "the latest registration";
    EXPECT_EQ(entry["apiPort"], own_port);
    EXPECT_EQ(entry["hostname"], "h0") << "the first registration's host";
    ASSERT_EQ(ping(agent_request("late-user", "m", nullptr)).status, 200);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"late-user", nobody}));
}

// In a folder that holds the TLS pair alone, the device keys are made at
// start-up: the first answer is signed, with the key /device-key gives.
TEST_F(Registry, SignsItsFirstAnswerInAFolderWithoutDeviceKeys) {
    TempDir fresh;
    copy_tls_pair(fresh.path());
    RegProcess reg(fresh.path(),
                   {"-U", fresh.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port_), "--response.checksum"},
                   {{"VRK_REG_TOKEN", kToken}});
    ASSERT_TRUE(serving(reg)) << reg.err();
    const auto listed = v3("GET", "/v3/agents");
    ASSERT_EQ(listed.status, 200);
    const json body = json::parse(listed.body);
    ASSERT_TRUE(body.contains("signature")) << listed.body;
    EXPECT_EQ(listed.body, R"({"success":true,"data":[],"signature":")" + body["signature"].get<std::string>() + "\"}");

    const json key = json::parse(http_request("GET", base_ + "/device-key").body);
    ASSERT_TRUE(key["data"].is_string()) << key;
    EXPECT_TRUE(verifies(key_from_public_b64(key["data"]), "[]", body["signature"].get<std::string>()));
}

std::string encrypt_for_device(const fs::path& folder, const std::string& plain) {
    write_text(folder / "plain.txt", plain);
    const std::string command = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" +
                                (folder / "device_der.pub").string() + "' -in '" + (folder / "plain.txt").string() +
                                "' -out '" + (folder / "cipher.bin").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64::encode(read_text(folder / "cipher.bin"));
}

TEST_F(Registry, TheCorsUpdateAddsDecryptedOriginsOnly) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string list = base64::encode("https://c.example,https://d.example");
    const auto added = v3("POST", "/v3/cors", json{{"data", "x"}, {"signature", encrypt_for_device(dir_.path(), list)}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.body, "");
    for (const char* origin : {"https://c.example", "https://d.example"})
        EXPECT_EQ(http_request("GET", base_ + "/alive", {{"Origin", origin}}).status, 200) << origin;

    const std::vector<std::string> refused = {
        "garbled",                                                                  // not base64 at all
        base64::encode("not a ciphertext"),                                         // does not decrypt
        encrypt_for_device(dir_.path(), "https://e.example"),                       // decrypts, not base64
    };
    for (const auto& signature : refused) {
        const auto answer = v3("POST", "/v3/cors", json{{"data", "x"}, {"signature", signature}}.dump());
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Error during decryption"})");
    }
    EXPECT_EQ(http_request("GET", base_ + "/alive", {{"Origin", "https://e.example"}}).status, 400);
}

TEST_F(Registry, InfoDescribesTheRegistry) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const auto answer = http_request("GET", base_ + "/info");
    const json data = signed_data(answer, dir_.path());
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data.size(), 4u);
    for (const char* part : {"vrkInfoOS", "vrkInfoRuntime", "vrkInfoUser", "vrkInfoAPI"})
        EXPECT_TRUE(data.contains(part)) << part;
    EXPECT_FALSE(data["vrkInfoRuntime"].contains("desktop"));
    const json api = data["vrkInfoAPI"];
    EXPECT_EQ(api["service"]["deviceType"], "PROXY");
    EXPECT_EQ(api["service"]["distributionServiceUrl"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_TRUE(api["service"]["distributionServiceUrl"].get<std::string>().ends_with("/v3_5"));
    EXPECT_EQ(api["service"]["dsRegistryActivated"], false);
    EXPECT_EQ(api["logLevel"], "INFO");
    EXPECT_EQ(api["environment"], "prod");
    EXPECT_EQ(api["version"], "3.7.9");
    EXPECT_EQ(api["jwtEnabled"], false);
    EXPECT_FALSE(api.contains("uid"));
    EXPECT_FALSE(api.contains("modules"));
    EXPECT_NE(answer.body.find(R"("logLevel":"INFO")"), std::string::npos);
    EXPECT_EQ(answer.body.find("vrkInfoExtStorage"), std::string::npos);

    // The device key route of vrk-api, at the registry's root too.
    const json key = signed_data(http_request("GET", base_ + "/device-key"), dir_.path());
    EXPECT_EQ(key, read_text(dir_ / "device.pub"));
}


// ---------------------------------------------------------------- consent and validation

constexpr const char* kCodeWord = "code-1";

json envelope_of(bool success, json data) { return json{{"success", success}, {"data", std::move(data)}}; }

// The stand-in's script: per-path answers for user "u".
json instance_script(json clipboard_reply, json ru_reply) {
    return json{{"paths", {{"/clipboard", std::move(clipboard_reply)}, {"/ru/u", std::move(ru_reply)}}}};
}
json body_reply(const json& body, int status = 200) { return json{{"status", status}, {"body", body.dump()}}; }

class Flows : public Registry {
protected:
    // Registers `user` of this machine as served by localhost:`port`.
    void register_user(const std::string& user, int port) {
        ASSERT_EQ(ping(agent_request(user, "m", nullptr, host(), std::to_string(port))).status, 200);
    }
    HttpAnswer consent(const json& body) { return v3("POST", "/v3/consent", body.dump()); }
    HttpAnswer validate(const json& consents) { return v3("POST", "/v3/validate", json{{"consents", consents}}.dump()); }
    json users() {
        std::vector<std::string> names;
        for (const auto& agent : agents()) names.push_back(agent["username"]);
        std::sort(names.begin(), names.end());
        return names;
    }
    static json decoded(const std::string& consent) {
        const auto bytes = base64::decode(consent);
        if (!bytes) return nullptr;
        return json::parse(*bytes, nullptr, false);
    }
    static std::vector<json> instance_calls(const RegistryStandIn& instance) {
        std::vector<json> out;
        for (const auto& r : instance.requests()) out.push_back(r);
        return out;
    }
    static std::vector<json> calls_of(const RegistryStandIn& instance, const std::string& path) {
        std::vector<json> out;
        for (const auto& r : instance.requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    // Waits until the instance has received `count` calls of `path`.
    static void wait_for_calls(const RegistryStandIn& instance, const std::string& path, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (calls_of(instance, path).size() < count) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "fewer than " << count << " calls of " << path;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

std::vector<std::string> header_names(const json& request) {
    std::vector<std::string> names;
    for (const auto& h : request["headers"]) {
        const std::string n = h[0];
        if (n != "Host" && n != "Content-Length") names.push_back(n);
    }
    return names;
}

TEST_F(Flows, ACodeWordOnTheClipboardIssuesAConsentThatValidates) {
    RegistryStandIn instance({.script = instance_script(body_reply(envelope_of(true, kCodeWord)),
                                                        body_reply(envelope_of(true, true)))});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    register_user("u", instance.port());
    const json before = agents()[0];
    const std::string raw_before = v3("GET", "/v3/agents/u").body;

    const json approved = signed_data(consent({{"codeWord", kCodeWord}}), dir_.path());
    ASSERT_EQ(approved["consentState"], "APPROVED") << approved;
    const std::string c = approved["consent"];
    EXPECT_EQ(approved["consents"], json::array({c}));
    const json dto = decoded(c);
    EXPECT_EQ(dto["agent"], before) << "the entry as it was before the marking";
    EXPECT_EQ(dto["signedHash"].get<std::string>().size(), 44u);
    // The consent's agent is the entry's exact text: key order kept.
    const auto plain = base64::decode(c);
    ASSERT_TRUE(plain);
    const std::string entry_text = raw_before.substr(raw_before.find(R"("data":)") + 7);
    EXPECT_TRUE(plain->starts_with(R"({"agent":)" + entry_text.substr(0, entry_text.find(R"(,"signature")"))))
        << *plain;

    const auto calls = instance_calls(instance);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["path"], "/clipboard");
    EXPECT_EQ(calls[1]["path"], "/ru/u");
    for (const auto& call : calls) {
        EXPECT_EQ(call["method"], "GET");
        EXPECT_EQ(header_names(call), (std::vector<std::string>{"X-CSRF-Token", "content-type", "Authorization"}));
        EXPECT_EQ(call["headers"][1][1], marker());
        EXPECT_EQ(call["headers"][2][1], "application/json");
        EXPECT_EQ(call["headers"][3][1], std::string("Bearer ") + kToken);
    }
    const json marked = agents()[0];
    EXPECT_EQ(marked["connectionState"], "CONSENT");
    EXPECT_TRUE(marked.contains("clientLastUsed"));

    // Validation: a new consent naming the entry as now stored (CONSENT).
    const json valid = signed_data(validate(json::array({c})), dir_.path());
    ASSERT_EQ(valid["consentState"], "APPROVED") << valid;
    const std::string n = valid["consent"];
    EXPECT_NE(n, c);
    EXPECT_EQ(valid["consents"], json::array({n}));
    EXPECT_EQ(decoded(n)["agent"]["connectionState"], "CONSENT");

    // Texts that do not validate.
    json altered = dto;
    altered["agent"]["apiPort"] = "1";
    json unsigned_one = dto;
    unsigned_one["signedHash"] = "not-able-to-sign";
    json hashless = dto;
    hashless.erase("signedHash");
    const struct {
        const char* what;
        json consents;
        json expected;
    } refused[] = {
        {"altered port", json::array({base64::encode(altered.dump())}), json::array()},
        {"not able to sign", json::array({base64::encode(unsigned_one.dump())}), json::array()},
        {"no hash", json::array({base64::encode(hashless.dump())}), json::array()},
        {"empty", json::array(), json::array()},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const json answer = signed_data(validate(r.consents), dir_.path());
        EXPECT_EQ(answer, (json{{"consents", r.expected}, {"consentState", "REQUIRED"}}));
    }
    EXPECT_NE(reg->out().find("Invalid signature found for consent:u"), std::string::npos);
    const auto broken = validate(json::array({c, "not-a-base64!"}));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(json::parse(broken.body)["code"], 114501);

    // A code word that differs by a line break or by case does not match.
    for (const std::string word : {"code-1\n", "CODE-1"}) {
        SCOPED_TRACE(word);
        const json sent = json::array({"a", "a", c});
        const json answer = signed_data(consent({{"codeWord", word}, {"consents", sent}}), dir_.path());
        EXPECT_EQ(answer, (json{{"consents", sent}, {"consentState", "REQUIRED"}}));
    }
    const json again = signed_data(consent({{"codeWord", kCodeWord}, {"consents", json::array({"a", "a"})}}), dir_.path());
    EXPECT_EQ(again["consents"], json::array({"a", again["consent"]}));
    EXPECT_NE(reg->out().find("skipped user:u"), std::string::npos);

    // No secret at debug level.
    const std::string log = reg->out();
    EXPECT_NE(log.find("The hash is correct:"), std::string::npos);
    for (const std::string& secret : {std::string(kCodeWord), c, n, std::string(kToken), dto["signedHash"].get<std::string>(),
                                      decoded(n)["signedHash"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(Flows, OnlyDataTrueConfirmsTheUser) {
    const struct {
        const char* what;
        json ru;
        const char* state;
    } cases[] = {
        {"error status, data true", body_reply(envelope_of(false, true), 500), "APPROVED"},
        {"data false", body_reply(envelope_of(true, false)), "REQUIRED"},
        {"no data", body_reply(json{{"success", true}}), "REQUIRED"},
        {"error envelope", body_reply(json{{"success", false}, {"code", 1}, {"description", "x"}}, 500), "REQUIRED"},
        {"closed after the request", json{{"action", "close"}}, "REQUIRED"},
        {"over 2 MiB", json{{"status", 200}, {"body", R"({"success":true,"data":true,"x":")" +
                                                          std::string(2 * 1024 * 1024, 'x') + R"("})"}},
         "REQUIRED"},
    };
    RegistryStandIn instance({});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        instance.set_script(instance_script(body_reply(envelope_of(true, kCodeWord)), c.ru));
        register_user("u", instance.port());
        const json answer = signed_data(consent({{"codeWord", kCodeWord}}), dir_.path());
        EXPECT_EQ(answer["consentState"], c.state) << answer;
        EXPECT_EQ(users(), json::array({"u"})) << "an answering instance stays";
    }
}

TEST_F(Flows, InstancesThatDoNotAnswerLeaveTheStore) {
    vrk::test::TempDir other_folder;
    const auto other = vrk::test::make_tls_pair(other_folder.path(), vrk::test::TlsKeyKind::rsa, "other");
    RegistryStandIn instance({.other = other, .script = instance_script(body_reply(envelope_of(true, kCodeWord)),
                                                                         body_reply(envelope_of(true, true)))});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();

    // A closed port goes; an answer that is not a clipboard envelope stays.
    RegistryStandIn garbled({.script = json{{"paths", {{"/clipboard", body_reply(json{{"success", true}})}}}}});
    register_user("u", instance.port());
    register_user("v", vrk::test::unused_port());
    register_user("w", garbled.port());
    EXPECT_EQ(signed_data(consent({{"codeWord", kCodeWord}}), dir_.path())["consentState"], "APPROVED");
    EXPECT_EQ(users(), json::array({"u", "w"}));

    // A silent instance goes once the pass's bound has passed; meanwhile the
    // store is served and a second pass is refused at once.
    instance.set_script(instance_script(json{{"action", "silence"}}, body_reply(envelope_of(true, true))));
    auto pending = std::async(std::launch::async, [this] { return consent({{"codeWord", kCodeWord}}); });
    wait_for_calls(instance, "/clipboard", 2);
    const auto second = consent({{"codeWord", "x"}});
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, R"({"success":false,"code":1234})");
    register_user("x", vrk::test::unused_port());
    EXPECT_EQ(v3("GET", "/v3/agents").status, 200);
    EXPECT_EQ(signed_data(pending.get(), dir_.path())["consentState"], "REQUIRED");
    EXPECT_EQ(users(), json::array({"w", "x"})) << "x registered while the pass ran and was not asked";
    // An instance with another certificate gets no request and goes.
    instance.set_script(json{{"certificate", "other"}});
    const std::size_t seen = instance.requests().size();
    register_user("u", instance.port());
    EXPECT_EQ(signed_data(consent({{"codeWord", kCodeWord}}), dir_.path())["consentState"], "REQUIRED");
    EXPECT_EQ(instance.requests().size(), seen);
    EXPECT_EQ(users(), json::array({"w"}));
}

// The consent hash as a page could compute it: the unkeyed SHA-256 of the record.
std::string unkeyed_hash(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The exact text of a signed envelope's data.
std::string data_text(const std::string& body) {
    const std::string prefix = R"({"success":true,"data":)";
    const auto end = body.rfind(R"(,"signature":")");
    if (!body.starts_with(prefix) || end == std::string::npos) return {};
    return body.substr(prefix.size(), end - prefix.size());
}

TEST_F(Flows, AConsentBuiltFromThePublicRecordIsDroppedAndAnIssuedOneOutlivesARestart) {
    RegistryStandIn instance({.script = json{{"paths", {{"/clipboard", body_reply(envelope_of(true, kCodeWord))},
                                                        {"/ru/bob", body_reply(envelope_of(true, true))}}}}});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    register_user("bob", instance.port());

    // What a page can build: the public record with its unkeyed SHA-256.
    const std::string record = data_text(v3("GET", "/v3/agents/bob").body);
    ASSERT_FALSE(record.empty());
    const std::string forged =
        base64::encode(R"({"agent":)" + record + R"(,"signedHash":")" + unkeyed_hash(record) + "\"}");
    EXPECT_EQ(signed_data(validate(json::array({forged})), dir_.path()),
              (json{{"consents", json::array()}, {"consentState", "REQUIRED"}}));
    EXPECT_TRUE(calls_of(instance, "/ru/bob").empty()) << "a forged consent reaches no instance";
    EXPECT_EQ(agents()[0]["connectionState"], "ONLINE") << "and marks nothing";

    const json approved = signed_data(consent({{"codeWord", kCodeWord}}), dir_.path());
    ASSERT_EQ(approved["consentState"], "APPROVED") << approved;
    const std::string issued = approved["consent"];
    ASSERT_EQ(base64::decode(issued).value().find(R"({"agent":)" + record + ","), 0u) << "the record page and consent share";
    const std::string hash = decoded(issued)["signedHash"];
    EXPECT_EQ(hash.size(), 44u);
    EXPECT_NE(hash, unkeyed_hash(record));
    EXPECT_EQ(signed_data(validate(json::array({issued})), dir_.path())["consentState"], "APPROVED");

    const fs::path key = dir_.path() / "consent.key";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string key_bytes = read_text(key);

    // A new registry process: the store starts empty, the key is kept.
    reg.reset();
    reg = start({}, {}, "restarted");
    ASSERT_TRUE(serving(*reg)) << reg->err();
    EXPECT_EQ(read_text(key), key_bytes);
    register_user("bob", instance.port());
    const json again = signed_data(validate(json::array({forged, issued})), dir_.path());
    EXPECT_EQ(again["consentState"], "APPROVED") << again;
    EXPECT_EQ(again["consents"], json::array({again["consent"]}));
}

TEST_F(Flows, TwelveSilentInstancesAreAskedSideBySideWhileTheListIsServed) {
    RegistryStandIn silent({.script = json{{"paths", {{"/clipboard", {{"action", "silence"}}}}}}});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    for (int i = 1; i <= 12; ++i) register_user("s" + std::to_string(i), silent.port());

    const auto begin = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [this] { return consent({{"codeWord", kCodeWord}}); });
    // Asked throughout the pass, the list is answered at once, never refused.
    int asked = 0;
    while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const auto at = std::chrono::steady_clock::now();
        const auto listed = v3("GET", "/v3/agents");
        EXPECT_EQ(listed.status, 200) << listed.body;
        EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(3)) << "the list waited for the pass";
        ++asked;
    }
    const auto answer = pending.get();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(signed_data(answer, dir_.path())["consentState"], "REQUIRED");
    EXPECT_GT(asked, 0);
    // Called one after another, twelve silent instances took 60 s.
    EXPECT_LT(took, std::chrono::seconds(30));
    const auto calls = calls_of(silent, "/clipboard");
    ASSERT_EQ(calls.size(), 12u) << "every instance is asked within the pass's one bound";
    double first = calls.front()["time"];
    double last = first;
    for (const auto& call : calls) {
        first = std::min(first, call["time"].get<double>());
        last = std::max(last, call["time"].get<double>());
    }
    EXPECT_LT(last - first, 5.0);
    EXPECT_EQ(agents(), json::array()) << "silent instances leave the store";
}

TEST_F(Flows, WithTheCentralRegistryInstancesReportThemselves) {
    RegistryStandIn instance({.script = json{{"paths", {{"/event/ds-ping", {{"status", 500}}}}}}});
    auto reg = start({"--ds.reg", "--ds.server_address", "ds.example"});
    ASSERT_TRUE(serving(*reg)) << reg->err();
    register_user("u", instance.port());
    register_user("v", vrk::test::unused_port());

    const auto validated = validate(json::array({"x"}));
    const json data = signed_data(validated, dir_.path());
    EXPECT_EQ(data, (json{{"consentState", "USE_DS_CENTRAL_REG"}}));
    EXPECT_NE(validated.body.find(R"({"success":true,"data":{"consentState":"USE_DS_CENTRAL_REG"},"signature":")"),
              std::string::npos);
    ASSERT_EQ(instance.requests().size(), 1u);
    EXPECT_EQ(instance.requests()[0]["path"], "/event/ds-ping");
    EXPECT_EQ(users(), json::array({"u"})) << "an error status stays, a closed port goes";

    register_user("v", vrk::test::unused_port());
    const json consented = signed_data(consent({{"codeWord", kCodeWord}, {"consents", json::array({"y"})}}), dir_.path());
    EXPECT_EQ(consented, (json{{"consentState", "USE_DS_CENTRAL_REG"}}));
    ASSERT_EQ(instance.requests().size(), 2u);
    EXPECT_EQ(instance.requests()[1]["path"], "/event/ds-ping/clipboard");
    EXPECT_EQ(header_names(instance.requests()[1]),
              (std::vector<std::string>{"X-CSRF-Token", "content-type", "Authorization"}));
    EXPECT_EQ(users(), json::array({"u"}));
}

TEST_F(Flows, PlainHttpRegistryCallsInstancesOverHttp) {
    RegistryStandIn instance({.https = false, .script = instance_script(body_reply(envelope_of(true, kCodeWord)),
                                                                         body_reply(envelope_of(true, true)))});
    auto reg = start({"--http"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && reg->running() && std::chrono::steady_clock::now() < until) {
        try {
            up = http_request("GET", "http://127.0.0.1:" + std::to_string(port_) + "/alive").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(up) << reg->err();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    register_user("u", instance.port());
    EXPECT_EQ(signed_data(consent({{"codeWord", kCodeWord}}), dir_.path())["consentState"], "APPROVED");
    EXPECT_EQ(instance.requests().size(), 2u);
}

TEST_F(Flows, UnreadableBodiesAreRefusedBeforeTheStore) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const struct {
        const char* path;
        const char* body;
        long status;
    } cases[] = {
        {"/v3/consent", R"({"codeWord":"x","durationInDays":4294967295})", 200},
        {"/v3/consent", R"({"codeWord":"x","durationInDays":4294967296})", 400},
        {"/v3/consent", R"({"codeWord":"x","durationInDays":-1})", 400},
        {"/v3/consent", R"(["x",7,null])", 200},
        {"/v3/consent", R"(["x"])", 400},
        {"/v3/validate", R"({})", 400},
        {"/v3/validate", R"({"consents":[1]})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(v3("POST", c.path, c.body).status, c.status);
    }
}

}  // namespace
}  // namespace vrk::test
