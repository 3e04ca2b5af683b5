// A whole consent on a shared machine with real desktop clipboards: vrk-reg
// run by root, the vrk-api of two accounts (uid 65534 and root), each in an X
// session of its own (Xvfb, its own cookie). The code word on one user's
// clipboard selects that user's instance; every answering user's clipboard is
// emptied by the pass, as the registry's consent reads every clipboard.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "reg_requests.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/ports.hpp"
#include "support/tls_pair.hpp"
#include "support/unprivileged.hpp"
#include "support/x_session.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

const std::string kToken = "T-consent-x11-24";

struct Desk {
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<XSession> x;
    std::unique_ptr<ApiInstance> api;
    std::string user;
};

TEST(ConsentWithX11Clipboards, TheCodeWordSelectsItsUserAndEveryClipboardIsEmptied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other accounts";
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
    if (login_of(kNobody).empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";

    // The registry, run by root as on a shared machine.
    TempDir reg_folder;
    copy_tls_pair(reg_folder.path());
    ASSERT_TRUE(security::init_device_keys(reg_folder.path()));
    const int registry_port = unused_port();
    const std::string base = "https://127.0.0.1:" + std::to_string(registry_port);
    RegProcess registry(reg_folder.path(),
                        {"-U", reg_folder.path().string(), "-s", "127.0.0.1", "-p", std::to_string(registry_port),
                         "--log", "none,vrk_api=debug"},
                        {{"VRK_REG_TOKEN", kToken}});
    ASSERT_TRUE(wait_until([&] {
        try {
            return http_request("GET", base + "/alive").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    })) << registry.err();

    // Two users, each at an X session of their own.
    Desk desks[2];
    for (int i = 0; i < 2; ++i) {
        const bool unprivileged = i == 0;
        Desk& desk = desks[i];
        desk.folder = unprivileged ? std::make_unique<TempDir>(unprivileged_root()) : std::make_unique<TempDir>();
        desk.x = std::make_unique<XSession>(desk.folder->path(), unprivileged ? kNobody : 0);
        ASSERT_TRUE(desk.x->running()) << read_text(desk.folder->path() / "xvfb.out");
        desk.user = login_of(unprivileged ? kNobody : 0);
        ApiOptions options;
        options.standalone = false;
        options.unprivileged = unprivileged;
        options.args = {"--reg.server_address", "127.0.0.1", "--reg.port", std::to_string(registry_port),
                        "--reg.cycle", "1", "--api.server_address", "127.0.0.1",
                        "--grpc.server_address", "127.0.0.1", "--cors", base64::encode("https://a.example"),
                        "--root.reg.path", unprivileged_copy(VRK_REG_BIN).parent_path().string()};
        options.env = desk.x->env();
        options.env["VRK_REG_TOKEN"] = kToken;
        desk.api = std::make_unique<ApiInstance>(options);
        ASSERT_NE(desk.api->port(), 0) << desk.api->output();
        EXPECT_TRUE(desk.api->logged("the clipboard is the X11 session's")) << desk.api->output();
    }
    ASSERT_NE(desks[0].x->display(), desks[1].x->display());
    const auto agents = [&] { return json::parse(v3_request(base, "GET", "/v3/agents").body)["data"]; };
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> names;
        for (const auto& agent : agents()) names.push_back(agent["username"]);
        return std::all_of(std::begin(desks), std::end(desks), [&](const Desk& d) {
            return std::find(names.begin(), names.end(), d.user) != names.end();
        });
    })) << "both instances registered: " << agents() << registry.out();

    // The code word on one user's clipboard, another text on the other's; then
    // the other way round.
    const std::string words[2] = {"Wört-7 ", "code-word-for-root"};
    for (int chosen = 0; chosen < 2; ++chosen) {
        SCOPED_TRACE(desks[chosen].user);
        Desk& other = desks[1 - chosen];
        ASSERT_GT(desks[chosen].x->put(words[chosen]), 0);
        ASSERT_GT(other.x->put("the other user's own text"), 0);
        const auto answer = v3_request(base, "POST", "/v3/consent", json{{"codeWord", words[chosen]}}.dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json data = json::parse(answer.body)["data"];
        ASSERT_EQ(data["consentState"], "APPROVED") << data << registry.out();
        const auto plain = base64::decode(data["consent"].get<std::string>());
        ASSERT_TRUE(plain);
        EXPECT_EQ(json::parse(*plain)["agent"]["username"], desks[chosen].user);
        EXPECT_EQ(json::parse(*plain)["agent"]["apiPort"], std::to_string(desks[chosen].api->port()));
        // Both clipboards were read, so both are empty now.
        EXPECT_EQ(desks[chosen].x->get(), "");
        EXPECT_EQ(other.x->get(), "");
        const auto validated = v3_request(base, "POST", "/v3/validate", json{{"consents", {data["consent"]}}}.dump());
        EXPECT_EQ(json::parse(validated.body)["data"]["consentState"], "APPROVED") << validated.body;
    }

    // No clipboard text reached a log.
    for (Desk& desk : desks) {
        for (const auto& text : {words[0], words[1], std::string("the other user's own text")}) {
            EXPECT_EQ(desk.api->output().find(text), std::string::npos) << text;
            EXPECT_EQ(registry.out().find(text), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace vrk::test
