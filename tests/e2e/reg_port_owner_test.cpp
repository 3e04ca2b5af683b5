// A registration's port stays its account's only as long as that account
// listens there. Another account listens on a port, registers its own name
// with it and closes it; the user's vrk-api (uid 65534) then starts on that
// port and registers. The registry, run by root, asks the user's instance
// alone: every consent is the user's, and the stale entry is dropped.
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

// Handed to the registry and to the user's vrk-api through VRK_REG_TOKEN and sent as the bearer of
// each ping here; the end of the test checks that the log doesn't hold it.
const std::string kToken = "T-port-owner-2024";
// Looked up word for word in the registry's output, so a change of the logged text has to be made
// here too.
const std::string kStalePortWarning = "passed over and dropped a registration whose port its account no longer listens on";

// An account of the user database other than root and the user's: the lowest uid.
std::optional<uid_t> another_account() {
    std::optional<uid_t> found;
    ::setpwent();
    // The entry points to storage that the next getpwent call may overwrite, so only the uid is
    // copied out of it.
    while (const passwd* entry = ::getpwent()) {
        if (entry->pw_uid == 0 || entry->pw_uid == kNobody) continue;
        // Taking the minimum makes the choice independent of the database's order: uids 0, 7, 2,
        // 65534 give 2.
        if (!found || entry->pw_uid < *found) found = entry->pw_uid;
    }
    ::endpwent();
    // Empty when the database lists nobody besides root and uid 65534; the test then skips.
    return found;
}

TEST(RegistrationPortOwner, AStaleEntryOnTheUsersPortIsNeverCalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other accounts";
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    const std::optional<uid_t> attacker = another_account();
    if (!attacker) GTEST_SKIP() << "the user database has no account besides root and uid 65534";
    const std::string attacker_name = login_of(*attacker);
    const std::string user = login_of(kNobody);
    if (user.empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";

    // The registry, run by root.
    TempDir reg_folder;
    copy_tls_pair(reg_folder.path());
    ASSERT_TRUE(security::init_device_keys(reg_folder.path()));
    const int registry_port = unused_port();
    const std::string base = "https://127.0.0.1:" + std::to_string(registry_port);
    RegProcess registry(reg_folder.path(),
                        {"-U", reg_folder.path().string(), "-s", "127.0.0.1", "-p", std::to_string(registry_port),
                         "--log", "none,vrk_api=debug"},
                        {{"VRK_REG_TOKEN", kToken}});
    ASSERT_TRUE(registry_serves(registry, base, reg_folder.path())) << registry.out() << registry.err();
    // Registers an account under its own login name, over a connection made as that uid, so the
    // name and the caller agree and the port is what decides. Returns the HTTP status alone.
    const auto ping_as = [&](uid_t uid, int port) {
        const json record{{"username", login_of(uid)}, {"hostname", host()},      {"api_ip", "127.0.0.1"},
                          {"api_port", std::to_string(port)}, {"api_pid", "4242"}, {"sandbox_ip", "127.0.0.1"},
                          {"sandbox_port", "51002"}, {"sandbox_pid", "4343"},     {"consent_token", nullptr},
                          {"machine_id", "m"},       {"cors", nullptr}};
        return v3_request(base, "POST", "/v3/agents/ping", record.dump(), {bearer(kToken)}, uid).status;
    };

    // The other account listens on the port, registers it and closes it.
    int port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const int candidate = unused_port();
        // Lives for one pass of the loop: it still listens while the ping below is judged, and
        // closes at the end of the pass, which frees the port for the user's vrk-api.
        const ListenerAs squatter(*attacker, "127.0.0.1", candidate);
        // The port stays 0 here, so the next pass tries a new candidate; after five failures the
        // assertion below the loop stops the test.
        if (squatter.port() == 0) continue;
        ASSERT_EQ(ping_as(*attacker, candidate), 200);
        port = candidate;
    }
    ASSERT_NE(port, 0) << "the other account could not listen";

    // The user's vrk-api starts on that port and registers.
    const TempDir clipboard_folder(unprivileged_root());
    const fs::path clipboard = clipboard_folder.path() / "clipboard";
    // The test writes as root, so folder and file are handed to uid 65534 after each write; the
    // instance has to read the file and empty it.
    const auto put_on_clipboard = [&](const std::string& text) {
        write_text(clipboard, text);
        for (const auto& path : {clipboard_folder.path(), clipboard})
            if (::chown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "cannot give " << path;
    };
    put_on_clipboard("");
    // The registered port is free again by now and could be picked a second time, which would give
    // the instance the same port twice.
    int card_access_port = unused_port();
    while (card_access_port == port) card_access_port = unused_port();
    ApiOptions options;
    options.standalone = false;
    options.unprivileged = true;
    options.given_ports = false;
    // The -p value is the port the other account registered. Two entries naming one port are what
    // the test is about.
    options.args = {"-p", std::to_string(port), "-g", std::to_string(card_access_port),
                    "--reg.server_address", "127.0.0.1", "--reg.port", std::to_string(registry_port),
                    "--reg.cycle", "1", "--api.server_address", "127.0.0.1",
                    "--grpc.server_address", "127.0.0.1", "--cors", base64::encode("https://a.example"),
                    "--root.reg.path", unprivileged_copy(VRK_REG_BIN).parent_path().string()};
    options.env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clipboard.string()}};
    ApiInstance api(options);
    // On a different port the two entries would not collide and the checks below would prove
    // nothing.
    ASSERT_EQ(api.port(), port) << api.output();
    const auto agents = [&] { return answered_json(v3_request(base, "GET", "/v3/agents"), registry.out())["data"]; };
    // The instance registers by itself some time after its start, hence the polling. The other
    // account's entry must still be stored at that moment, or its later absence would not show
    // that the consents dropped it.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> names;
        for (const auto& agent : agents())
            if (agent["apiPort"] == std::to_string(port)) names.push_back(agent["username"]);
        return std::find(names.begin(), names.end(), user) != names.end() &&
               std::find(names.begin(), names.end(), attacker_name) != names.end();
    })) << "both entries point at the port: " << agents() << registry.out();

    // Six consents, each the user's.
    std::vector<std::string> code_words;
    std::string last_consent;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // A new word each round, so that an approval can't come from text left by the round
        // before.
        code_words.push_back("code-word-" + std::to_string(i));
        put_on_clipboard(code_words.back());
        const auto answer = v3_request(base, "POST", "/v3/consent", json{{"codeWord", code_words.back()}}.dump());
        const json data = answered_json(answer, registry.out())["data"];
        EXPECT_EQ(data["consentState"], "APPROVED") << data << registry.out();
        // An answer without a consent has already failed above; skipping it lets the remaining
        // rounds run.
        if (data.contains("consent")) {
            last_consent = data["consent"];
            // A consent is base64 over JSON that names the agent which issued it, so the username
            // shows whose instance answered.
            const auto plain = base64::decode(last_consent);
            ASSERT_TRUE(plain);
            EXPECT_EQ(json::parse(*plain)["agent"]["username"], user);
        }
        EXPECT_EQ(read_text(clipboard), "") << "the user's instance read its clipboard";
    }
    // Fails if no round gave a consent, since the validation needs one.
    ASSERT_FALSE(last_consent.empty());
    const auto validated = v3_request(base, "POST", "/v3/validate", json{{"consents", {last_consent}}}.dump());
    EXPECT_EQ(answered_json(validated, registry.out())["data"]["consentState"], "APPROVED") << validated.body;

    // The stale entry was never called, and is gone, with one WARN.
    const std::string log = registry.out();
    EXPECT_EQ(log.find("...calling " + attacker_name + " client:"), std::string::npos) << log;
    // One call for each of the six consent rounds; the count has to follow the loop's bound. The
    // validation is already in this log and adds no such line.
    EXPECT_EQ(lines_with(log, "...calling " + user + " client:127.0.0.1:" + std::to_string(port)).size(), 6u) << log;
    // Asking for a name without an entry is answered with 500.
    EXPECT_EQ(v3_request(base, "GET", "/v3/agents/" + attacker_name).status, 500);
    const auto warnings = lines_with(log, kStalePortWarning);
    // One warning for six consents: the first pass over the entry also removes it, so later rounds
    // don't meet it.
    ASSERT_EQ(warnings.size(), 1u) << log;
    // The closing $ makes the port match whole: 5120 would not pass for 51200.
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex("WARN .*user=\"" + attacker_name + "\" port=" +
                                                          std::to_string(port) + "$")))
        << warnings[0];
    for (const auto& secret : code_words) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(last_consent), std::string::npos);
    // The port is the user's now: the other account cannot name it again.
    EXPECT_EQ(ping_as(*attacker, port), 403);
}

}  // namespace
}  // namespace vrk::test
