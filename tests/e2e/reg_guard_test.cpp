// vrk-reg run by root, driven by root and by another account (uid 65534):
// only the registry's account changes the CORS origins, a registration names
// only a port its own account listens on, and an entry is called back only
// while that account still does. Each test runs with netlink and with netlink
// refused (the kernel's TCP tables then answer).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_requests.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "support/built_paths.hpp"
#include "support/http_client.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

constexpr const char* kToken = "T-registry-guard-0815";
const std::string kCorsStepWarning = "passed over the CORS origins of a registration from another account";
const std::string kCorsChangeWarning = "refused a change of the CORS origins from another account";
const std::string kPortWarning = "refused a registration naming a port its account does not listen on";
const std::string kStalePortWarning = "passed over and dropped a registration whose port its account no longer listens on";


class RegistryGuards : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients of another account";
        if (login_of(kNobody).empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";
        nobody_ = login_of(kNobody);
    }

    // A registry of root on 127.0.0.1 in a fresh folder, with `extra` options.
    // Its port is taken again when another program held it first.
    void start(const NetlinkMode& mode, const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            reg_.reset();
            dir_ = std::make_unique<TempDir>();
            copy_tls_pair(dir_->path());
            ASSERT_TRUE(security::init_device_keys(dir_->path()));
            port_ = unused_port();
            base_ = "https://127.0.0.1:" + std::to_string(port_);
            auto env = mode.env;
            env.emplace("VRK_REG_TOKEN", kToken);
            std::vector<std::string> args{"-U", dir_->path().string(), "-s", "127.0.0.1", "-p",
                                          std::to_string(port_), "--cors", base64::encode("https://own.example"),
                                          "--log", "none,vrk_api=debug"};
            args.insert(args.end(), extra.begin(), extra.end());
            reg_ = std::make_unique<RegProcess>(dir_->path(), std::move(args), env);
            if (registry_serves(*reg_, base_, dir_->path())) return;
            if (!port_was_taken(*reg_)) break;
        }
        FAIL() << "the registry does not serve: " << reg_->out() << reg_->err();
    }

    // A request to the "/v3" scope, as root (uid absent) or as `uid`.
    HttpAnswer v3(std::optional<uid_t> uid, const std::string& method, const std::string& path,
                  const std::string& body = {}, bool bearer = false) {
        Headers headers;
        if (bearer) headers.push_back(reg::bearer(kToken));
        return v3_request(base_, method, path, body, std::move(headers), uid);
    }

    HttpAnswer ping(std::optional<uid_t> uid, const json& record) {
        return v3(uid, "POST", "/v3/agents/ping", record.dump(), true);
    }

    json agent(const std::string& user, const std::string& api_ip, const std::string& api_port,
               const std::string& machine_id = "another-machine", json cors = nullptr) {
        return json{{"username", user},        {"hostname", "box"},       {"api_ip", api_ip},
                    {"api_port", api_port},    {"api_pid", "4242"},       {"sandbox_ip", "localhost"},
                    {"sandbox_port", "51002"}, {"sandbox_pid", "4343"},   {"consent_token", nullptr},
                    {"machine_id", machine_id}, {"cors", std::move(cors)}};
    }

    // The status of a preflight for a POST from `origin`.
    long preflight(const std::string& origin) {
        return http_request("OPTIONS", base_ + "/v3/agents/ping",
                            {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}})
            .status;
    }

    json agents() { return answered_json(v3(std::nullopt, "GET", "/v3/agents"), reg_->out())["data"]; }

    std::string encrypted_list(const std::string& origin) {
        return json{{"data", "x"}, {"signature", encrypt_for_device(dir_->path(), base64::encode(origin))}}.dump();
    }

    // The registry's log lines holding `text`, once it has logged one.
    std::vector<std::string> logged(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            auto lines = lines_with(reg_->out(), text);
            if (!lines.empty()) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    std::string nobody_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<RegProcess> reg_;
    int port_ = 0;
    std::string base_;
};

TEST_F(RegistryGuards, OnlyTheRegistrysAccountChangesItsOrigins) {
    for (const NetlinkMode& mode : netlink_modes()) {
        SCOPED_TRACE(mode.name);
        start(mode);
        const ListenerAs own(kNobody, "127.0.0.1");
        ASSERT_NE(own.port(), 0);
        // The identifier of the registry's own instance: any account can compute it.
        const std::string registry_id = security::get_vrk_machine_id();
        const struct {
            const char* what;
            std::optional<uid_t> uid;  // absent: root, the registry's account
            bool cors_route;           // POST /v3/cors, else a ping with the registry's identifier
            std::string origin;
            long status;
            bool admitted;
        } cases[] = {
            {"another account's ping", kNobody, false, "https://evil-ping.example", 200, false},
            {"another account's ping again", kNobody, false, "https://evil-ping.example", 200, false},
            {"another account's CORS update", kNobody, true, "https://evil-update.example", 403, false},
            {"another account's CORS update again", kNobody, true, "https://evil-update.example", 403, false},
            {"the registry's account's CORS update", std::nullopt, true, "https://update.example", 200, true},
            {"the registry's account's ping", std::nullopt, false, "https://ping.example", 200, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(preflight(c.origin), 400) << "not admitted before";
            const std::string user = c.uid ? nobody_ : login_of(0);
            const auto answer =
                c.cors_route ? v3(c.uid, "POST", "/v3/cors", encrypted_list(c.origin))
                             : ping(c.uid, agent(user, "127.0.0.1", std::to_string(own.port()), registry_id,
                                                 json::array({c.origin})));
            EXPECT_EQ(answer.status, c.status) << answer.body;
            if (c.status == 403) {
                EXPECT_EQ(answer.body, kOtherAccountRefusal);
            }
            EXPECT_EQ(preflight(c.origin), c.admitted ? 200 : 400);
        }
        // A body that is no CORS update is refused as such before the account is judged.
        for (const std::optional<uid_t> uid : {std::optional<uid_t>(kNobody), std::optional<uid_t>()}) {
            const auto unreadable = v3(uid, "POST", "/v3/cors", "not json");
            EXPECT_EQ(unreadable.status, 400) << unreadable.body;
            EXPECT_NE(unreadable.body.find("106997"), std::string::npos) << unreadable.body;
        }
        // The other account's registration itself is stored.
        EXPECT_EQ(answered_json(v3(std::nullopt, "GET", "/v3/agents/" + nobody_), reg_->out())["data"]["apiPort"],
                  std::to_string(own.port()));
        // One WARN each for the account, naming its uid, none of the origins.
        for (const auto& warning : {kCorsStepWarning, kCorsChangeWarning}) {
            const auto lines = logged(warning);
            ASSERT_EQ(lines.size(), 1u) << warning << "\n" << reg_->out();
            EXPECT_TRUE(std::regex_search(lines[0], std::regex("WARN .*uid=65534\\b"))) << lines[0];
            EXPECT_EQ(lines[0].find("evil"), std::string::npos) << lines[0];
        }
    }
}

TEST_F(RegistryGuards, APingNamesOnlyAPortItsAccountListensOn) {
    for (const NetlinkMode& mode : netlink_modes()) {
        SCOPED_TRACE(mode.name);
        start(mode);
        // Its entry, from a port of its own.
        const ListenerAs first(kNobody, "127.0.0.1");
        ASSERT_NE(first.port(), 0);
        ASSERT_EQ(ping(kNobody, agent(nobody_, "127.0.0.1", std::to_string(first.port()))).status, 200);
        // The port in another spelling is refused, although it is the port it listens on.
        for (const std::string spelling : {"+", "0", " "}) {
            SCOPED_TRACE("'" + spelling + "'");
            EXPECT_EQ(ping(kNobody, agent(nobody_, "127.0.0.1", spelling + std::to_string(first.port()))).status, 403);
        }
        // So is a leading zero before fewer than five digits: a four-digit port of its own.
        std::unique_ptr<ListenerAs> short_port;
        for (int p = 1024 + ::getpid() % 8975, tries = 0; tries < 50; ++tries, p = 1024 + (p - 1024 + 97) % 8975) {
            short_port = std::make_unique<ListenerAs>(kNobody, "127.0.0.1", p);
            if (short_port->port() != 0) break;
        }
        if (short_port->port() != 0) {
            const std::string digits = std::to_string(short_port->port());
            EXPECT_EQ(ping(kNobody, agent(nobody_, "127.0.0.1", digits)).status, 200);
            EXPECT_EQ(ping(kNobody, agent(nobody_, "127.0.0.1", "0" + digits)).status, 403);
        }

        struct Socket {
            uid_t uid;
            const char* address;
        };
        const struct {
            const char* what;
            std::vector<Socket> sockets;  // at one port, the first picks it
            std::string api_ip;
            long status;
        } cases[] = {
            {"another account's socket", {{0, "127.0.0.1"}}, "127.0.0.1", 403},
            {"another account's sockets, by name", {{0, "127.0.0.1"}, {0, "::1"}}, "localhost", 403},
            {"its IPv6 socket beside another's IPv4 one", {{0, "127.0.0.1"}, {kNobody, "::1"}}, "127.0.0.1", 403},
            {"nothing listens there", {}, "127.0.0.1", 403},
            {"its IPv4 socket beside another's IPv6 one", {{kNobody, "127.0.0.1"}, {0, "::1"}}, "127.0.0.1", 200},
            {"its own socket", {{kNobody, "127.0.0.1"}}, "127.0.0.1", 200},
            {"its own socket, IPv4-mapped", {{kNobody, "127.0.0.1"}}, "::ffff:127.0.0.1", 200},
            {"its own IPv6 socket", {{kNobody, "::1"}}, "[::1]", 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::unique_ptr<ListenerAs>> held;
            int port = c.sockets.empty() ? unused_port() : 0;
            bool listening = c.sockets.empty();
            // The first socket takes a port the kernel picks; another program may
            // hold that port in the other family, so a case whose later socket
            // cannot bind starts again on a new port.
            for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
                held.clear();
                port = 0;
                listening = true;
                for (const auto& socket : c.sockets) {
                    held.push_back(std::make_unique<ListenerAs>(socket.uid, socket.address, port));
                    listening = listening && held.back()->port() != 0;
                    if (!listening) break;
                    port = held.back()->port();
                }
            }
            if (!listening) {
                ADD_FAILURE() << "could not listen as the case needs (no IPv6 loopback?)";
                continue;
            }
            const json before = agents();
            const auto answer = ping(kNobody, agent(nobody_, c.api_ip, std::to_string(port)));
            EXPECT_EQ(answer.status, c.status) << answer.body;
            if (c.status == 403) {
                EXPECT_EQ(answer.body, kOtherAccountRefusal);
                EXPECT_EQ(agents(), before) << "the store is unchanged";
            } else {
                const json entry = answered_json(v3(std::nullopt, "GET", "/v3/agents/" + nobody_), reg_->out())["data"];
                EXPECT_EQ(entry["apiPort"], std::to_string(port));
                EXPECT_EQ(entry["apiIp"], c.api_ip);
            }
        }
        // Root registers any port.
        EXPECT_EQ(ping(std::nullopt, agent("someone", "127.0.0.1", std::to_string(unused_port()))).status, 200);
        const auto lines = logged(kPortWarning);
        ASSERT_EQ(lines.size(), 1u) << reg_->out();
        EXPECT_TRUE(std::regex_search(lines[0], std::regex("WARN .*uid=65534\\b.*port=[0-9]+"))) << lines[0];
        EXPECT_EQ(reg_->out().find(kToken), std::string::npos);
        if (!mode.env.empty()) {
            EXPECT_FALSE(logged("listening sockets looked up in the TCP tables").empty());
        }
    }
}

// The other account registers a port it listens on and closes it; root then
// listens there, an instance that would answer every call. No flow calls the
// entry on the port it no longer owns (a page holding its consent included):
// the entry is passed over and dropped, with one WARN naming its user and
// port. Without the check each flow's answer shows the call: APPROVED, or the
// entry kept because it answered.
TEST_F(RegistryGuards, AnEntryWhosePortChangedOwnerIsNeverCalled) {
    const std::string code_word = "word-4711";
    auto envelope = [](json data) { return json{{"status", 200}, {"body", json{{"success", true}, {"data", data}}.dump()}}; };
    const json answers_everything{{"paths",
                                   {{"/clipboard", envelope(code_word)},
                                    {"/ru/" + nobody_, envelope(true)},
                                    {"/event/ds-ping", {{"status", 202}}},
                                    {"/event/ds-ping/clipboard", {{"status", 202}}}}}};
    const struct {
        const char* what;
        bool central;        // the registry runs with the central registry switched on
        bool with_consent;   // the page holds a consent issued for the entry before
        std::string path;    // of the flow
        json expected;       // its answer's data
    } cases[] = {
        {"consent", false, false, "/v3/consent", json{{"consentState", "REQUIRED"}}},
        {"validation", false, true, "/v3/validate", json{{"consents", json::array()}, {"consentState", "REQUIRED"}}},
        {"central consent", true, false, "/v3/consent", json{{"consentState", "USE_DS_CENTRAL_REG"}}},
        {"central validation", true, false, "/v3/validate", json{{"consentState", "USE_DS_CENTRAL_REG"}}},
    };
    // This machine's name as instances send it: a consent names its entry by it.
    const auto record = [this](const std::string& port) {
        json r = agent(nobody_, "127.0.0.1", port);
        r["hostname"] = host();
        return r;
    };
    for (const NetlinkMode& mode : netlink_modes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.what);
            start(mode, c.central ? std::vector<std::string>{"--ds.reg", "--ds.server_address", "ds.example"}
                                  : std::vector<std::string>{});
            std::optional<std::string> consent;
            if (c.with_consent) {
                // Issued while root's registration of the name pointed at root's instance.
                RegistryStandIn earlier({.script = answers_everything});
                ASSERT_EQ(ping(std::nullopt, record(std::to_string(earlier.port()))).status, 200);
                const json approved = answered_json(
                    v3(std::nullopt, "POST", "/v3/consent", json{{"codeWord", code_word}}.dump()), reg_->out());
                ASSERT_EQ(approved["data"]["consentState"], "APPROVED") << approved;
                consent = approved["data"]["consent"];
            }
            // The account's own registration, from a port it listens on, then closes.
            int port = 0;
            for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
                const int candidate = unused_port();
                const ListenerAs own(kNobody, "127.0.0.1", candidate);
                if (own.port() == 0) continue;
                ASSERT_EQ(ping(kNobody, record(std::to_string(candidate))).status, 200);
                port = candidate;
            }
            ASSERT_NE(port, 0) << "the other account could not listen";
            const RegistryStandIn squatter({.script = answers_everything, .port = port});
            ASSERT_EQ(squatter.port(), port);

            const json body = c.path == "/v3/consent" ? json{{"codeWord", code_word}}
                                                      : json{{"consents", consent ? json::array({*consent})
                                                                                  : json::array({"x"})}};
            const auto answer = v3(std::nullopt, "POST", c.path, body.dump());
            EXPECT_EQ(answered_json(answer, reg_->out())["data"], c.expected);
            EXPECT_TRUE(squatter.requests().empty()) << squatter.requests().size() << " calls reached the new owner";
            EXPECT_EQ(agents(), json::array()) << "the entry is dropped";
            const auto lines = logged(kStalePortWarning);
            ASSERT_EQ(lines.size(), 1u) << reg_->out();
            EXPECT_TRUE(std::regex_search(lines[0], std::regex("WARN .*user=\"" + nobody_ + "\" port=" +
                                                               std::to_string(port) + "$")))
                << lines[0];
            const std::string log = reg_->out();
            EXPECT_EQ(log.find("...calling " + nobody_ + " client:127.0.0.1:" + std::to_string(port)), std::string::npos);
            std::vector<std::string> secrets{code_word, kToken};
            if (consent) secrets.push_back(*consent);
            for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace vrk::test
