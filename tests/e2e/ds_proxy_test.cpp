// The DS synchronisation of a running vrk-api and the proxy the environment
// names: which operations go direct and which through the proxy (each with a
// test request first), Basic credentials asked, stored and carried, stored
// credentials that the proxy later refuses or that do not unprotect, a proxy
// that closes its connections, and the libcurl transport's own proxy handling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ds/ds_standin.hpp"
#include "ds/proxy_standin.hpp"
#include "ds/proxy_store.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::read_text;
using vrk::test::ScopedEnv;
using vrk::test::wait_until;

constexpr const char* kStatus = "GET /v3_5/system/status";
constexpr const char* kSync = "POST /v3_5/device/synchronise/all";
// The operations of the start-up pass of a fresh folder, then of one periodic run.
const std::vector<std::string> kOperations = {kStatus, kSync, "GET /v3_5/tokens/registration",
                                              "POST /v3_5/registration/device", kSync, "POST /v3_5/agents/ping",
                                              kStatus, kSync};

std::string line_of(const json& request) {
    return request["method"].get<std::string>() + " " + request["path"].get<std::string>();
}

std::vector<std::string> lines_of(const std::vector<json>& requests, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < requests.size(); ++i) out.push_back(line_of(requests[i]));
    return out;
}

std::vector<std::string> credentials_of(const std::vector<json>& connects) {
    std::vector<std::string> out;
    for (const auto& c : connects) out.push_back(c["credentials"]);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The DS runs that failed: at their status check ("DS not available") or,
// when the proxy changes between a run's steps, at the synchronisation after it.
std::size_t failed_runs(const std::string& out) {
    return count_of(out, "DS not available, will sync again in 1s") +
           count_of(out, "execute_ds_use_cases: vrk_api::ds::ds_client: Failed to synchronize with the DS");
}

// The files a user folder holds after storing `user`/`password`: its own
// "proxy.key" and "proxy.json", made by the store in a folder of their own.
std::map<std::string, std::string> stored_files(const std::string& user, const std::string& password) {
    vrk::test::TempDir folder;
    EXPECT_FALSE(vrk::ds::save_proxy_credentials(folder.path(), {user, password, "localhost:56000"}));
    return {{"proxy.key", read_text(folder / "proxy.key")}, {"proxy.json", read_text(folder / "proxy.json")}};
}

// The DS stand-in behind the proxy stand-in, the zenity stand-in first on
// PATH, and none of the caller's proxy variables: vrk-api sees only those a
// test gives it.
class ProxyRig {
public:
    // A vrk-api synchronising every second with the DS stand-in, with the
    // proxy variables in `env` ("<proxy>" stands for the proxy's address).
    ApiOptions options(const std::map<std::string, std::string>& env, std::vector<std::string> more = {}) const {
        ApiOptions options;
        options.log = "vrk_api_main=debug,vrk_api=debug";
        options.args = {"--ds.server_address", ds.address(), "--ds.cycle", "1", "--ds.reg", "true", "--ds.api.key", "k"};
        options.args.insert(options.args.end(), more.begin(), more.end());
        // The prompt stand-in stands for a desktop session's boxes: vrk-api asks
        // only where a display is named.
        options.env = {{"SSL_CERT_FILE", ds.ca().string()}, {"DISPLAY", ":99"}};
        for (auto [name, value] : env) {
            if (const auto at = value.find("<proxy>"); at != std::string::npos) value.replace(at, 7, proxy.address());
            options.env[name] = value;
        }
        options.files = {{"vrkds.pub", read_text(ds.ds_public_key())}};
        return options;
    }
    // Through the proxy at "http://<proxy>", with `files` put in the user folder first.
    ApiOptions through_proxy(const std::map<std::string, std::string>& files = {},
                             std::vector<std::string> more = {}) const {
        ApiOptions made = options({{"https_proxy", "http://<proxy>"}}, std::move(more));
        made.files.insert(files.begin(), files.end());
        return made;
    }
    std::string ds_target() const { return ds.address(); }

    vrk::test::DsStandIn ds;
    vrk::test::ProxyStandIn proxy;
    vrk::test::ZenityStandIn zenity;

private:
    ScopedEnv https_{"https_proxy", std::nullopt};
    ScopedEnv https_upper_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv http_{"http_proxy", std::nullopt};
    ScopedEnv all_{"all_proxy", std::nullopt};
    ScopedEnv all_upper_{"ALL_PROXY", std::nullopt};
    ScopedEnv no_proxy_{"no_proxy", std::nullopt};
    ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
};

// How many CONNECTs carried matching credentials.
std::size_t matched(const vrk::test::ProxyStandIn& proxy) {
    std::size_t n = 0;
    for (const auto& c : proxy.connects()) n += c["credentials"] == "match" ? 1 : 0;
    return n;
}

TEST(DsProxy, EachOperationGoesDirectOrThroughTheProxyTheEnvironmentNames) {
    ProxyRig rig;
    rig.proxy.open();
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        bool through_proxy;
    } cases[] = {
        {"no proxy variable", {}, false},
        {"NO_PROXY names the DS host", {{"https_proxy", "http://<proxy>"}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"https_proxy without a scheme", {{"https_proxy", "<proxy>"}}, true},
        {"open proxy", {{"https_proxy", "http://<proxy>"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.ds.forget_requests();
        rig.proxy.forget();
        ApiInstance api(rig.options(c.env));
        ASSERT_GT(api.port(), 0) << api.output();

        // Through the proxy every operation first sends the test request.
        std::vector<std::string> expected;
        for (const auto& operation : kOperations) {
            if (c.through_proxy) expected.push_back(kStatus);
            expected.push_back(operation);
        }
        ASSERT_TRUE(wait_until([&] { return rig.ds.requests().size() >= expected.size(); }, 20s)) << api.output();
        const auto sent = rig.ds.requests();
        EXPECT_EQ(lines_of(sent, expected.size()), expected) << api.output();
        if (c.through_proxy) {
            for (std::size_t i = 0; i < expected.size(); i += 2) {
                for (const char* header : {"User-Agent", "apikey", "Content-Type", "Authorization"})
                    EXPECT_FALSE(vrk::test::has_header(sent[i], header)) << "test request " << i << ": " << header;
            }
            // A CONNECT each, none with credentials.
            EXPECT_TRUE(wait_until([&] { return rig.proxy.connects().size() == rig.ds.requests().size(); }, 15s))
                << rig.proxy.connects().size() << " CONNECTs, " << rig.ds.requests().size() << " requests";
            for (const auto& connect : rig.proxy.connects()) {
                EXPECT_EQ(connect["target"], rig.ds_target());
                EXPECT_EQ(connect["credentials"], "none");
            }
        } else {
            EXPECT_TRUE(rig.proxy.connects().empty());
        }
        EXPECT_TRUE(rig.zenity.boxes().empty());
        EXPECT_FALSE(fs::exists(api.folder() / "proxy.json"));
        EXPECT_EQ(api.output().find("DS not available"), std::string::npos) << api.output();
    }
}

TEST(DsProxy, AWrongAnswerIsAskedAgainTheRightOneIsStoredAndCarriesLaterRuns) {
    ProxyRig rig;
    rig.proxy.open();
    rig.zenity.answers({"u", "wrong-Zq7", "u", "pw-Hx3"});
    ApiInstance api(rig.through_proxy());
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path stored = api.folder() / "proxy.json";

    // Registered through the open proxy; from now on it asks for credentials.
    ASSERT_TRUE(wait_until([&] { return api.output().find("DS sync will happen every") != std::string::npos; }, 30s))
        << api.output();
    EXPECT_TRUE(rig.zenity.boxes().empty());
    rig.proxy.basic("u", "pw-Hx3");

    // The file is written before its log line, which a thread of its own writes.
    ASSERT_TRUE(wait_until([&] { return fs::exists(stored); }, 40s)) << api.output();
    const auto stored_line = [&] { return api.output().find("Successfully stored proxy credentials") != std::string::npos; };
    EXPECT_TRUE(wait_until(stored_line, 15s)) << api.output();
    const std::string out = api.output();
    EXPECT_GE(failed_runs(out), 1u) << out;  // a run the proxy refused before it asked

    // One base64 line, owner-only, the password not in the clear.
    const std::string line = read_text(stored);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto decoded = vrk::base64::decode(line);
    ASSERT_TRUE(decoded);
    const json record = json::parse(*decoded);
    const std::string password = record["password"];
    EXPECT_EQ(*decoded, R"({"username":"u","password":")" + password + R"(","version":"localhost:56000"})");
    EXPECT_NE(password, "pw-Hx3");
    EXPECT_EQ(decoded->find("pw-Hx3"), std::string::npos);

    // Later runs carry the stored credentials without asking.
    rig.proxy.forget();
    ASSERT_TRUE(wait_until([&] { return matched(rig.proxy) >= 4; }, 30s)) << api.output();
    // Two boxes for the wrong answer, two for the right one, each asked with
    // its title and message, the answer never among the arguments.
    const std::vector<json> box = {json{"--entry", "--title=Proxy", "--text=Proxy username", "--entry-text="},
                                   json{"--entry", "--title=Proxy", "--text=Proxy password", "--entry-text=",
                                        "--hide-text"}};
    EXPECT_EQ(rig.zenity.boxes(), (std::vector<json>{box[0], box[1], box[0], box[1]}));
    // Only the accepted answer was ever stored.
    const std::string all = api.output();
    EXPECT_EQ(count_of(all, "Successfully stored proxy credentials"), 1u) << all;
    EXPECT_EQ(all.find("wrong-Zq7"), std::string::npos);
    EXPECT_EQ(all.find("pw-Hx3"), std::string::npos);
}

// What becomes of credentials stored in the folder, as the proxy changes.
TEST(DsProxy, StoredCredentialsRefusedAreRemovedAndAskedAgainAProxyClosingConnectionsKeepsThem) {
    const auto files = stored_files("u", "pw-Hx3");
    const struct {
        const char* name;
        bool refuses;  // else the proxy closes every connection
    } cases[] = {{"the proxy asks for another password", true}, {"the proxy closes its connections", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRig rig;
        rig.proxy.basic("u", "pw-Hx3");
        rig.zenity.answers({"<cancel>", "<cancel>", "u", "new-Tm5"});
        ApiInstance api(rig.through_proxy(files));
        ASSERT_GT(api.port(), 0) << api.output();
        const fs::path stored = api.folder() / "proxy.json";

        // The stored credentials carry the start-up pass, nobody asked.
        ASSERT_TRUE(wait_until([&] { return api.output().find("DS sync will happen every") != std::string::npos; },
                               30s))
            << api.output();
        EXPECT_TRUE(rig.zenity.boxes().empty());
        EXPECT_GE(matched(rig.proxy), 6u);
        EXPECT_EQ(read_text(stored), files.at("proxy.json"));

        const std::size_t failures = failed_runs(api.output());
        if (c.refuses) {
            rig.proxy.basic("u", "new-Tm5");
            // Removed at the first refusal: the next run asks (cancelled: nothing
            // stored), the one after stores what was typed and carries on.
            ASSERT_TRUE(wait_until([&] { return rig.zenity.boxes().size() >= 2; }, 20s)) << api.output();
            EXPECT_FALSE(fs::exists(stored));
            ASSERT_TRUE(wait_until([&] { return fs::exists(stored); }, 20s)) << api.output();
            EXPECT_EQ(rig.zenity.boxes().size(), 4u);
            EXPECT_NE(read_text(stored), files.at("proxy.json"));
            rig.proxy.forget();
            EXPECT_TRUE(wait_until([&] { return matched(rig.proxy) >= 4; }, 20s)) << api.output();
            EXPECT_EQ(rig.zenity.boxes().size(), 4u);
            const std::string out = api.output();
            EXPECT_NE(out.find("Could not initialise DS HTTP client"), std::string::npos) << out;
            EXPECT_GE(failed_runs(out), failures + 2) << out;
            EXPECT_EQ(out.find("new-Tm5"), std::string::npos);
        } else {
            rig.proxy.closing();
            ASSERT_TRUE(wait_until(
                [&] { return failed_runs(api.output()) >= failures + 3; }, 20s))
                << api.output();
            EXPECT_TRUE(rig.zenity.boxes().empty());
            EXPECT_EQ(read_text(stored), files.at("proxy.json"));
            // Back in service, the proxy gets the kept credentials.
            rig.proxy.basic("u", "pw-Hx3");
            rig.proxy.forget();
            EXPECT_TRUE(wait_until([&] { return matched(rig.proxy) >= 4; }, 20s)) << api.output();
            EXPECT_TRUE(rig.zenity.boxes().empty());
        }
        EXPECT_EQ(api.output().find("pw-Hx3"), std::string::npos);
    }
}

// A "proxy.json" this folder cannot use is deleted and the user asked again;
// one it can use carries the runs without asking.
TEST(DsProxy, AStoreThatDoesNotUnprotectIsDeletedAndAskedAgain) {
    const auto files = stored_files("u", "pw-Hx3");
    const auto other = stored_files("u", "pw-Hx3");
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        bool asked;
    } cases[] = {
        {"stored in this folder", files, false},
        {"a trailing newline", {{"proxy.key", files.at("proxy.key")}, {"proxy.json", files.at("proxy.json") + "\n"}},
         true},
        {"copied from another folder", {{"proxy.key", other.at("proxy.key")}, {"proxy.json", files.at("proxy.json")}},
         true},
        {"copied into a folder without a key", {{"proxy.json", files.at("proxy.json")}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRig rig;
        rig.proxy.basic("u", "pw-Hx3");  // no answers: every box is cancelled
        ApiInstance api(rig.through_proxy(c.files));
        ASSERT_GT(api.port(), 0) << api.output();
        const fs::path stored = api.folder() / "proxy.json";

        if (c.asked) {
            // Deleted, so every operation asks; cancelled, nothing is stored.
            ASSERT_TRUE(wait_until([&] { return rig.zenity.boxes().size() >= 4; }, 30s)) << api.output();
            EXPECT_FALSE(fs::exists(stored)) << api.output();
            // Nothing of the unusable file ever reached the proxy.
            const auto got = credentials_of(rig.proxy.connects());
            EXPECT_EQ(got, std::vector<std::string>(got.size(), "none"));
        } else {
            ASSERT_TRUE(wait_until([&] { return matched(rig.proxy) >= 6; }, 30s)) << api.output();
            EXPECT_TRUE(rig.zenity.boxes().empty());
            EXPECT_EQ(read_text(stored), c.files.at("proxy.json"));
            EXPECT_EQ(api.output().find("DS not available"), std::string::npos) << api.output();
        }
        EXPECT_EQ(api.output().find("pw-Hx3"), std::string::npos);
    }
}

TEST(DsProxy, TheCurlTransportUsesLibcurlsEnvironmentProxyWithoutCredentials) {
    const auto files = stored_files("u", "pw-Hx3");
    for (const bool basic : {false, true}) {
        SCOPED_TRACE(basic ? "Basic proxy, credentials stored" : "open proxy");
        ProxyRig rig;
        if (basic) {
            rig.proxy.basic("u", "pw-Hx3");
        } else {
            rig.proxy.open();
        }
        rig.zenity.answers({"u", "pw-Hx3"});
        ApiInstance api(rig.through_proxy(files, {"--enable.curl"}));
        ASSERT_GT(api.port(), 0) << api.output();

        ASSERT_TRUE(wait_until([&] { return rig.proxy.connects().size() >= 3; }, 20s)) << api.output();
        if (!basic) {
            // One request per operation, no test request.
            ASSERT_TRUE(wait_until([&] { return rig.ds.requests().size() >= kOperations.size(); }, 20s))
                << api.output();
            EXPECT_EQ(lines_of(rig.ds.requests(), kOperations.size()), kOperations);
        } else {
            EXPECT_TRUE(rig.ds.requests().empty());
        }
        for (const auto& connect : rig.proxy.connects()) {
            EXPECT_EQ(connect["target"], rig.ds_target());
            EXPECT_EQ(connect["credentials"], "none");
        }
        EXPECT_TRUE(rig.zenity.boxes().empty());
        EXPECT_EQ(read_text(api.folder() / "proxy.json"), files.at("proxy.json"));
    }
}

}  // namespace
