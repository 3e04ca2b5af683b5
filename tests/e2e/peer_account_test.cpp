// vrk-api serves only the account that runs it: a program of another account
// of the machine (uid 65534 here, the suite runs as root) reaches only the
// registry's callbacks, which keep their token; everything else is refused
// before any route runs.
#include <sys/types.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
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

TEST_F(PeerAccount, RegistryCallbacksAnswerAnotherAccountAsTheirOwn) {
    const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer " + kToken}};
    const std::vector<std::pair<std::string, std::string>> wrong = {{"Authorization", "Bearer nope"}};
    const std::string ru = base() + "/ru/" + own_user_name();

    const auto theirs = http_request_as(kNobody, "GET", ru, token);
    EXPECT_EQ(data_of(theirs), true);
    EXPECT_EQ(data_text(theirs), data_text(http_request("GET", ru, token)));
    EXPECT_EQ(data_of(http_request_as(kNobody, "GET", base() + "/ru/someone-else", token)), false);

    // The token still decides.
    const auto refused = http_request_as(kNobody, "GET", ru, wrong);
    const auto own_refused = http_request("GET", ru, wrong);
    EXPECT_EQ(refused.status, own_refused.status);
    EXPECT_EQ(refused.body, own_refused.body);
    EXPECT_NE(refused.status, 200);

    EXPECT_EQ(http_request_as(kNobody, "GET", base() + "/event/ds-ping", token).status, 202);
    EXPECT_EQ(http_request_as(kNobody, "GET", base() + "/event/ds-ping/clipboard", token).status, 202);
    // A neighbour of a callback path is no callback.
    EXPECT_EQ(http_request_as(kNobody, "GET", base() + "/ru/x/y", token).status, 403);
    EXPECT_EQ(http_request_as(kNobody, "POST", base() + "/clipboard", token).status, 403);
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
        const auto ru = http_request_as(kNobody, "GET", base + "/ru/" + own_user_name(),
                                        {{"Authorization", "Bearer " + kToken}});
        EXPECT_EQ(api.data_of(ru), true);
        EXPECT_EQ(as_self(base, readers).status, 200);
        EXPECT_EQ(as_self(base, device_key).status, 200);
        ASSERT_TRUE(api.logged(kWarning)) << api.output();
        EXPECT_EQ(lines_with(api.output(), kWarning).size(), 1u) << api.output();
    }
}

}  // namespace
}  // namespace vrk::test
