// The registry client and the system routes of the real vrk-api, against the
// recording registry stand-in (tests/doubles/registry) on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reg_support.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using vrk::test::ApiError;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::HttpAnswer;
using vrk::test::unused_port;
using vrk::test::header_names;
using vrk::test::host;
using vrk::test::RegistryStandIn;
using vrk::test::wait_until;

// Handed to the started vrk-api processes as VRK_REG_TOKEN. The tests spell the credential out as
// "Bearer t0k" and search whole logs for "t0k", so a new value has to be changed in those literals
// too and must not be a string that ordinary log text contains.
constexpr const char* kToken = "t0k";
const std::string kCors = "https://a.example";
// The --cors option takes this encoded form, while the registration body and /info show the
// decoded origin, so the two constants have to change together.
const std::string kCorsB64 = "aHR0cHM6Ly9hLmV4YW1wbGU=";  // base64 of kCors
// Debug level is on because the secret checks must cover debug lines as well. The same text is
// expected again, unchanged, as the --log argument handed to a started vrk-reg.
const std::string kLog = "vrk_api_main=debug,vrk_api=debug";

// Looks the name up by effective user id, not from an environment variable. The fallback "unknown"
// keeps a missing passwd entry from dereferencing null; the tests then compare vrk-api's answer
// with that word.
std::string account() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "unknown";
}


// A folder holding the stand-in as "vrk-reg"; it records each start.
class FakeRegistryProgram {
public:
    // The copy must carry the name "vrk-reg", since that is what vrk-api runs from the folder
    // given as --root.reg.path. Setting the mode to owner_all makes the copy executable whatever
    // mode the source had. Both calls throw on failure, so a test never goes on with a half-made
    // folder.
    FakeRegistryProgram() {
        fs::copy_file(VRK_REGISTRY_STANDIN, folder() / "vrk-reg");
        fs::permissions(folder() / "vrk-reg", fs::perms::owner_all);
    }
    fs::path folder() const { return dir_.path(); }
    fs::path record() const { return dir_.path() / "starts.jsonl"; }
    // Reads the record afresh on each call, so it can be polled while vrk-api is still starting
    // programs. Tests that expect no start compare this list with empty.
    std::vector<json> starts() const { return vrk::test::read_json_lines(record()); }

private:
    // Owns the folder that vrk-api's arguments and environment point into. An object of this class
    // therefore has to outlive the ApiInstance using it: the tests declare it first, so it is
    // destroyed last.
    vrk::test::TempDir dir_;
};

// A vrk-api that registers with the registry on `registry_port`.
ApiOptions registering_api(int registry_port, const FakeRegistryProgram& program, std::vector<std::string> extra = {},
                           std::map<std::string, std::string> env = {}) {
    ApiOptions options;
    options.standalone = false;
    options.log = kLog;
    options.args = {"--reg.server_address", "127.0.0.1", "--reg.port", std::to_string(registry_port),
                    "--cors",               kCorsB64,    "--root.reg.path", program.folder().string(),
                    "--api.server_address", "127.0.0.1", "--grpc.server_address", "127.0.0.1"};
    // Extra arguments go after the defaults, which keeps the option and value pairs above intact;
    // a test that needs another value for a default edits the returned args instead.
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = {{"VRK_REG_TOKEN", kToken},
                   {"https_proxy", "http://127.0.0.1:" + std::to_string(unused_port())},
                   {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(unused_port())},
                   {"VRK_REG_STANDIN_RECORD", program.record().string()}};
    // Assignment by key lets a caller replace a default of the same name as well as add new
    // variables.
    for (auto& [k, v] : env) options.env[k] = v;
    return options;
}

// Headers are recorded as name and value pairs in arrival order. The name is compared with its
// exact case and the first match wins. The "<absent>" marker keeps a missing header distinct from
// one with an empty value in a failure message.
std::string header_value(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1];
    return "<absent>";
}

// A plain substring search, so a secret inside a longer word counts too. An empty secret is found
// at position 0 in whatever log is given and so fails; pass only real values.
void expect_no_secret_in(const std::string& log, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

// Two registrations belong to start-up, init(1) and init(2), and the third is the first tick of
// the cycle. The default cycle is left in place here, so after the third the registry should stay
// quiet for the extra half second.
TEST(RegistryClient, RegistersThreeTimesOneSecondApartWithTheRecord) {
    RegistryStandIn registry({});
    FakeRegistryProgram program;
    ApiInstance api(registering_api(registry.port(), program));
    ASSERT_GT(api.port(), 0) << api.output();
    ASSERT_TRUE(wait_until([&] { return registry.requests().size() >= 3; }, 10s)) << api.output();
    std::this_thread::sleep_for(500ms);  // no fourth one follows soon

    const auto requests = registry.requests();
    ASSERT_EQ(requests.size(), 3u) << api.output();
    const auto record = api.process().record();
    // The third recorded argument has the form "grpc.port=N". Cutting the 10 characters of the
    // prefix leaves the number as text, for example "grpc.port=4711" gives "4711", which is how
    // the body carries it.
    const std::string sandbox_port = record["argv"][2].get<std::string>().substr(std::string("grpc.port=").size());
    const std::string sandbox_pid = std::to_string(record["pid"].get<int>());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = requests[i];
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/v3/agents/ping");
        // Comparing the whole list fixes the order, the letter case and the absence of further
        // headers, not just the presence of these four.
        EXPECT_EQ(header_names(r), (std::vector<std::string>{"X-CSRF-Token", "content-type", "User-Agent",
                                                              "Authorization"}));
        EXPECT_EQ(header_value(r, "X-CSRF-Token"), vrk::test::client_marker());
        EXPECT_EQ(header_value(r, "content-type"), "application/json");
        // regex_match has to cover the whole value, so nothing may follow the closing parenthesis.
        // The 64 hex digits are checked only for shape here; the search for machine_id further
        // down ties them to the body.
        EXPECT_TRUE(std::regex_match(header_value(r, "User-Agent"), std::regex(R"(vrk-api/3\.7\.9 \([0-9a-f]{64}\))")))
            << header_value(r, "User-Agent");
        EXPECT_EQ(header_value(r, "Authorization"), "Bearer t0k");

        const std::string body = r["body"];
        const std::string machine_id = json::parse(body).value("machine_id", "");
        EXPECT_TRUE(std::regex_match(machine_id, std::regex("[0-9a-f]{64}"))) << body;
        EXPECT_NE(header_value(r, "User-Agent").find(machine_id), std::string::npos);
        // The body is compared as text, not as parsed JSON, so key order, missing blanks, ports
        // and pids written as strings and the literal null are all part of the check. Only
        // machine_id is taken from the body itself, because the test knows its shape but not its
        // value.
        const std::string expected =
            R"({"username":")" + account() + R"(","hostname":")" + host() +
            R"(","api_ip":"127.0.0.1","api_port":")" + std::to_string(api.port()) + R"(","api_pid":")" +
            std::to_string(api.process().pid()) + R"(","sandbox_ip":"127.0.0.1","sandbox_port":")" + sandbox_port +
            R"(","sandbox_pid":")" + sandbox_pid + R"(","consent_token":null,"machine_id":")" + machine_id +
            R"(","cors":["https://a.example"]})";
        EXPECT_EQ(body, expected);
        if (i > 0) {
            const double gap = r["time"].get<double>() - requests[i - 1]["time"].get<double>();
            EXPECT_GT(gap, 0.8);
            // A sanitizer build on a busy machine takes longer over each call.
            EXPECT_LT(gap, vrk::test::sanitizers::kEnabled ? 3.0 : 1.6);
        }
    }
    const std::string log = api.output();
    EXPECT_NE(log.find("... init(1) register to Registry DONE"), std::string::npos) << log;
    EXPECT_NE(log.find("... init(2) register to Registry DONE"), std::string::npos);
    EXPECT_TRUE(program.starts().empty()) << "no registry started";
    expect_no_secret_in(log, {"t0k"});
}

TEST(RegistryClient, TheCycleRegistersEveryPeriod) {
    RegistryStandIn registry({});
    FakeRegistryProgram program;
    ApiInstance api(registering_api(registry.port(), program, {"--reg.cycle", "1"}));
    ASSERT_GT(api.port(), 0) << api.output();
    // Six requests are the two from start-up plus four ticks of the cycle, at indexes 2 to 5.
    ASSERT_TRUE(wait_until([&] { return registry.requests().size() >= 6; }, 10s)) << api.output();
    // The cycle's ticks keep to a schedule from its first one (the third
    // registration); one call's slower handshake does not shift the next.
    // Each tick is the schedule's time plus its own call's delay, so the
    // schedule starts at the earliest of (arrival - tick number); a late tick
    // shows as its own delay only.
    const auto requests = registry.requests();
    // Maps an arrival back to the moment the schedule would have begun. Arrivals at 10.0, 11.3 and
    // 12.0 for indexes 2, 3 and 4 give 10.0, 10.3 and 10.0: only the late tick stands out. Call it
    // with i of at least 2, since the subtraction is unsigned and would wrap below that.
    const auto scheduled_start = [&](std::size_t i) {
        return requests[i]["time"].get<double>() - static_cast<double>(i - 2);
    };
    double start = scheduled_start(2);
    for (std::size_t i = 3; i < 6; ++i) start = std::min(start, scheduled_start(i));
    // A sanitizer build on a busy machine takes longer over each call.
    const double tolerance = vrk::test::sanitizers::kEnabled ? 1.5 : 0.7;
    // A single tick that is 0.3 s late passes under 0.7. A timer that added 0.3 s to each period
    // instead would be 0.9 s off by index 5 and fail, so this tells a fixed schedule from one that
    // drifts.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_LT(scheduled_start(i) - start, tolerance) << i;
}

TEST(RegistryClient, ARefusalIsLoggedAndStartsNothing) {
    // One scripted 500 for each of the two start-up registrations. An error status is still an
    // answer from a registry that is there, so vrk-api logs it and does not start vrk-reg.
    RegistryStandIn registry({.script = {{"replies", json::array({{{"status", 500}}, {{"status", 500}}})}}});
    FakeRegistryProgram program;
    ApiInstance api(registering_api(registry.port(), program));
    ASSERT_GT(api.port(), 0) << api.output();
    const std::string log = api.output();
    EXPECT_NE(log.find("REG CLIENT WARNING: 500"), std::string::npos) << log;
    // The searched text stops right after the status, so the rest of the printed response may
    // change without breaking the test.
    EXPECT_NE(log.find("REG CLIENT WARNING: Response { url: https://127.0.0.1:" + std::to_string(registry.port()) +
                       "/v3/agents/ping, status: 500"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("... init(2) register to Registry DONE"), std::string::npos);
    // "None" is what the log shows when no answer came at all, as the tests with no listener and
    // with a silent registry expect. It must not appear for a refusal.
    EXPECT_EQ(log.find("REG CLIENT WARNING: None"), std::string::npos);
    EXPECT_TRUE(program.starts().empty());
    // At least two, not exactly two: the cycle's first registration may or may not have arrived by
    // now.
    EXPECT_GE(registry.requests().size(), 2u);
}

// Nothing reaches a registry that is not there or shows a certificate that is
// neither the user folder's nor trusted for the operator's name: vrk-reg is started.
TEST(RegistryClient, NoTrustedRegistryStartsTheRegistryProgram) {
    vrk::test::TempDir other_folder;
    const auto other = vrk::test::make_tls_pair(other_folder.path(), vrk::test::TlsKeyKind::rsa, "other");
    // More entries than the three starts the case waits for, so the later attempts are shown the
    // foreign certificate as well.
    json other_replies = json::array();
    for (int i = 0; i < 10; ++i) other_replies.push_back({{"action", "other-cert"}});

    struct Case {
        const char* what;
        bool listener;
    };
    for (const Case c : {Case{"other certificate", true}, Case{"no listener", false}}) {
        SCOPED_TRACE(c.what);
        std::optional<RegistryStandIn> registry;
        if (c.listener) registry.emplace(RegistryStandIn::Options{.other = other, .script = {{"replies", other_replies}}});
        const int port = c.listener ? registry->port() : unused_port();
        FakeRegistryProgram program;
        ApiInstance api(registering_api(port, program));
        ASSERT_GT(api.port(), 0) << api.output();
        // The recording program does not serve a registry, so the next registration fails as well
        // and starts it again. Three starts therefore match the two attempts at start-up and the
        // first one of the cycle.
        ASSERT_TRUE(wait_until([&] { return program.starts().size() >= 3; }, 20s)) << api.output();

        if (registry) {
            // The certificate is turned down during the TLS handshake, before the client sends its
            // request, so the bearer token does not reach the foreign listener.
            EXPECT_TRUE(registry->requests().empty()) << "nothing arrives";
        }
        const std::string log = api.output();
        EXPECT_NE(log.find("REG CLIENT WARNING: None"), std::string::npos) << log;
        EXPECT_NE(log.find("...registry process started with pid: "), std::string::npos);
        const auto start = program.starts().front();
        const std::string filter = kLog;
        // The complete argument list is compared, in order. The registry gets the instance's own
        // user folder, address, port, CORS value and log filter. A token passed on the command
        // line, where other processes could read it, would show up as an extra argument and fail.
        EXPECT_EQ(start["argv"], json({"-U", api.folder().string(), "-s", "127.0.0.1", "-p", std::to_string(port),
                                       "--workers", "2", "--cors", kCorsB64, "--env", "prod", "--log", filter,
                                       "--response.checksum"}));
        EXPECT_EQ(start["cwd"], program.folder().string());
        // A child that has exited stays a zombie until its parent waits for it. Reaching zero
        // shows that vrk-api collects the programs it started; the polling allows for the last one
        // still ending.
        EXPECT_TRUE(wait_until([&] { return api.process().zombie_children() == 0; }, 15s));
        expect_no_secret_in(log, {"t0k"});
    }
}

// A registry whose pair the Distribution Service renewed in another user's
// folder is still accepted when the system trusts it for the operator's name.
TEST(RegistryClient, ARegistryTrustedForTheOperatorsNameIsAccepted) {
    vrk::test::TempDir other_folder;
    const auto other = vrk::test::make_tls_pair(other_folder.path(), vrk::test::TlsKeyKind::rsa, "other");
    json other_replies = json::array();
    // One entry for each of the first three registrations, so each of them is shown the foreign
    // pair and not the one from the user folder.
    for (int i = 0; i < 3; ++i) other_replies.push_back({{"action", "other-cert"}});
    RegistryStandIn registry({.other = other, .script = {{"replies", other_replies}}});
    FakeRegistryProgram program;
    // The other pair is made for "localhost": the trust store holds it and the operator's name is that.
    ApiInstance api(registering_api(registry.port(), program, {},
                                    {{"SSL_CERT_FILE", other.certificate.string()}, {"VRK_DNS", "localhost"}}));
    ASSERT_GT(api.port(), 0) << api.output();
    EXPECT_GE(registry.requests().size(), 2u) << api.output();
    EXPECT_TRUE(program.starts().empty());
}

TEST(RegistryClient, ASilentRegistryCostsFiveSecondsAnAttempt) {
    json silence = json::array();
    for (int i = 0; i < 3; ++i) silence.push_back({{"action", "silence"}});
    RegistryStandIn registry({.script = {{"replies", silence}}});
    FakeRegistryProgram program;
    // Taken before the process starts, so the measured time also holds process start-up and can
    // only be longer than the waits themselves. That is why only a lower bound is checked: 5 + 1 +
    // 5 + 1 is 12 s, and 11 s leaves a second of slack.
    const auto begin = std::chrono::steady_clock::now();
    ApiInstance api(registering_api(registry.port(), program));
    ASSERT_GT(api.port(), 0) << api.output();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 11s) << "two attempts of 5 s and two pauses of 1 s";
    // An attempt lasts 5 s, then a pause of 1 s: the second request arrives
    // about 6 s after the first, as the stand-in saw them (a loaded machine
    // only delays each connection's handshake a little, not the whole start).
    const auto requests = registry.requests();
    ASSERT_GE(requests.size(), 2u);
    const double spacing = requests[1]["time"].get<double>() - requests[0]["time"].get<double>();
    EXPECT_GE(spacing, 5.0) << "the first attempt gave up before its 5 s";
    EXPECT_LT(spacing, 9.0) << "the first attempt waited well beyond its 5 s";
    EXPECT_NE(api.output().find("REG CLIENT WARNING: None"), std::string::npos);
}

TEST(RegistryClient, StartUpRefusesACycleOfZeroAndAFailedRegistryStart) {
    FakeRegistryProgram program;
    {
        // The rejected value is the only thing wrong with this command line, so the exit and its
        // message come from the cycle check.
        auto options = registering_api(unused_port(), program, {"--reg.cycle", "0"});
        // The process is expected to end without opening its port, so the constructor must not
        // wait for it to come up.
        options.wait = false;
        ApiInstance api(options);
        EXPECT_NE(api.process().wait_exit(), 0);
        // Polled even though the process has exited, because its last output can reach the test
        // after the exit status does.
        EXPECT_TRUE(wait_until([&] { return api.output().find("reg.cycle must be at least 1 second") != std::string::npos; }, 15s))
            << api.output();
    }
    {
        vrk::test::TempDir empty;
        auto options = registering_api(unused_port(), program);
        // Replaces the default folder in place: the value directly follows its option, so the
        // element after the match is the one to change. The assertion has to come before that
        // write, as stepping past end() would be undefined.
        const auto at = std::find(options.args.begin(), options.args.end(), "--root.reg.path");
        ASSERT_NE(at, options.args.end());
        *(at + 1) = empty.path().string();  // no vrk-reg there
        options.wait = false;
        ApiInstance api(options);
        EXPECT_NE(api.process().wait_exit(), 0);
        EXPECT_TRUE(wait_until([&] { return api.output().find("Failed to start vrk-reg") != std::string::npos; }, 15s))
            << api.output();
    }
}

// ---------------------------------------------------------------- system routes

const std::string kClipboardText = "  zq-code-77  ";

class SystemRoutes : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        // The registry and the program folder have to exist before the options are built, since
        // their port and path go into vrk-api's arguments and environment.
        registry_ = std::make_unique<RegistryStandIn>(RegistryStandIn::Options{});
        program_ = std::make_unique<FakeRegistryProgram>();
        auto options = registering_api(registry_->port(), *program_, {},
                                       {{"VRK_CLIPBOARD_FILE", (program_->folder() / "clipboard").string()}});
        start(options);
    }
    static void TearDownTestSuite() {
        // vrk-api stops first, while the registry and the folder it uses still exist; the two are
        // then released in reverse order of creation.
        stop();
        program_.reset();
        registry_.reset();
    }
    static fs::path clipboard() { return program_->folder() / "clipboard"; }
    static void set_clipboard(const std::string& text) { vrk::test::write_text(clipboard(), text); }
    static std::string clipboard_text() { return vrk::test::read_text(clipboard()); }
    // Takes the full header value, scheme included, so that a test can send a malformed
    // credential. The client marker is left out, so the outcome rests on this header alone.
    static vrk::test::RequestOptions bearer(const std::string& value) {
        return {.marker = false, .headers = {{"Authorization", value}}};
    }

    // Held by pointer so that they are created in the suite's set-up and destroyed in its
    // tear-down, not during static initialisation and at process exit.
    static inline std::unique_ptr<RegistryStandIn> registry_;
    static inline std::unique_ptr<FakeRegistryProgram> program_;
};

TEST_F(SystemRoutes, AreYouComparesTheAccountName) {
    EXPECT_EQ(data_of(get("/ru/" + account(), bearer("Bearer t0k"))), true);
    EXPECT_EQ(data_of(get("/ru/" + account() + "x", bearer("Bearer t0k"))), false);
    // The %20 decodes to a blank at the end of the name. A false answer shows that the route
    // compares the decoded name exactly and does not trim it.
    EXPECT_EQ(data_of(get("/ru/" + account() + "%20", bearer("Bearer t0k"))), false);
}

TEST_F(SystemRoutes, CallbacksWithoutTheRegistryCredentialAreRefusedAndLeaveTheClipboard) {
    const char* routes[] = {"/ru/x", "/clipboard", "/event/ds-ping", "/event/ds-ping/clipboard"};
    // No header, a longer token, a scheme in lower case, two blanks after the scheme and a
    // shortened token. Together they show that the whole header value must match, so a prefix or a
    // more lenient parse is not enough.
    const std::optional<std::string> credentials[] = {std::nullopt, "Bearer t0kx", "bearer t0k", "Bearer  t0k",
                                                      "Bearer t0"};
    for (const char* route : routes) {
        for (const auto& credential : credentials) {
            SCOPED_TRACE(std::string(route) + " with " + credential.value_or("<none>"));
            // Written anew for each combination, so a route that emptied the clipboard in one
            // round cannot go unnoticed in the next.
            set_clipboard(kClipboardText);
            const auto answer = get(route, credential ? bearer(*credential) : vrk::test::RequestOptions{.marker = false});
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Unauthorized"})");
            EXPECT_EQ(clipboard_text(), kClipboardText);
        }
    }
}

TEST_F(SystemRoutes, ClipboardIsReadOnceAndEmptied) {
    set_clipboard(kClipboardText);
    // The blanks around the text come back untouched: the route returns the clipboard as it was
    // read, without trimming.
    EXPECT_EQ(data_of(get("/clipboard", bearer("Bearer t0k"))), kClipboardText);
    EXPECT_EQ(clipboard_text(), "");
    // Masking with perms::all drops the file type bits and keeps mode bits only. Emptying the file
    // must leave it readable and writable by its owner alone.
    EXPECT_EQ((fs::status(clipboard()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // The second read finds the emptied file and gets error 109, the same code as for a blank text
    // and for a missing file below.
    EXPECT_EQ(error_of(get("/clipboard", bearer("Bearer t0k"))), (ApiError{500, 109}));

    set_clipboard("   \n ");
    EXPECT_EQ(error_of(get("/clipboard", bearer("Bearer t0k"))), (ApiError{500, 109}));
    EXPECT_EQ(clipboard_text(), "") << "a blank clipboard is emptied too";

    fs::remove(clipboard());
    EXPECT_EQ(error_of(get("/clipboard", bearer("Bearer t0k"))), (ApiError{500, 109}));
    EXPECT_FALSE(fs::exists(clipboard())) << "a clipboard that cannot be read is left alone";
}

TEST_F(SystemRoutes, EventRoutesOfflineAcceptAndKeepTheClipboard) {
    for (const char* route : {"/event/ds-ping", "/event/ds-ping/clipboard"}) {
        SCOPED_TRACE(route);
        // The prefix marks an agent token, which the central registry test below sees consumed.
        // Here no Distribution Service is configured, so the event is accepted with 202 but must
        // leave the text where it is.
        set_clipboard("::bbl::oojhn::secret-agent-token");
        const auto answer = get(route, bearer("Bearer t0k"));
        EXPECT_EQ(answer.status, 202);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(clipboard_text(), "::bbl::oojhn::secret-agent-token");
    }
}

TEST_F(SystemRoutes, AliveAndAliveDs) {
    // Both routes answer without a client marker or a credential, and with bare bodies rather than
    // the usual envelope. Without a Distribution Service, /alive/ds still answers 200 and reports
    // the failure in its body only.
    const auto alive = get("/alive", {.marker = false});
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "true");
    const auto ds = get("/alive/ds", {.marker = false});
    EXPECT_EQ(ds.status, 200);
    EXPECT_EQ(ds.body, R"({"success":false})");
}

TEST_F(SystemRoutes, InfoOffline) {
    const auto answer = get("/info", {.marker = false});
    const json data = data_of(answer);
    ASSERT_TRUE(data.is_object()) << answer.body;
    // Parsed a second time because nlohmann's plain json type sorts its keys. ordered_json keeps
    // them as sent, which the two key order checks below depend on.
    const auto body = ordered_json::parse(answer.body);
    const auto& info = body["data"];

    std::vector<std::string> parts;
    for (const auto& [key, value] : info.items()) parts.push_back(key);
    EXPECT_EQ(parts, (std::vector<std::string>{"vrkInfoOS", "vrkInfoRuntime", "vrkInfoUser", "vrkInfoAPI",
                                               "vrkInfoExtStorage"}));
    EXPECT_EQ(info["vrkInfoOS"]["platform"], "Linux");
    EXPECT_EQ(info["vrkInfoOS"]["family"], "unix");
    EXPECT_EQ(info["vrkInfoOS"]["os"], "linux");
    // rfind with position 0 can match only at the very beginning, so this is a prefix test: a
    // value that merely contains "Linux " further on gives npos and fails.
    EXPECT_EQ(info["vrkInfoOS"]["version"].get<std::string>().rfind("Linux ", 0), 0u);
    EXPECT_EQ(info["vrkInfoRuntime"]["runtime"], "C++");
    EXPECT_TRUE(std::regex_match(info["vrkInfoRuntime"]["dateTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")));
    const std::string timezone = info["vrkInfoUser"]["timezone"];
    // The fraction is absent or has exactly 3, 6 or 9 digits, and a numeric offset must follow. An
    // ending such as ".123+02:00" matches, while ".12+02:00" or a plain "Z" does not.
    EXPECT_TRUE(std::regex_match(timezone, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << timezone;
    EXPECT_EQ(info["vrkInfoUser"]["username"], account());
    EXPECT_EQ(info["vrkInfoUser"]["hostName"], host());

    const auto& api_part = info["vrkInfoAPI"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : api_part.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"apiDns", "service", "activated", "status", "environment", "uid",
                                              "modules", "cors", "version", "logLevel", "jwtEnabled",
                                              "optionalConsent"}));
    // Compared as text to show that nothing but the device type is present offline; the service
    // URL and the curl fields appear only with a Distribution Service, as the online test checks.
    EXPECT_EQ(api_part["service"].dump(), R"({"deviceType":"DEVICE"})");
    EXPECT_EQ(api_part["modules"].size(), 21u);
    EXPECT_EQ(api_part["cors"], json({kCors}));
    EXPECT_EQ(api_part["environment"], "prod");
    EXPECT_EQ(api_part["version"], "3.7.9");
    EXPECT_EQ(info["vrkInfoExtStorage"]["activated"].is_boolean(), true);
    EXPECT_TRUE(wait_until([] { return output().find("DS CORS sync (pre) not possible") != std::string::npos; }, 15s));
}

TEST_F(SystemRoutes, LogPushOfflineIsNotAllowed) {
    EXPECT_EQ(error_of(get("/logs/push", {.marker = false})), (ApiError{405, 113140}));
    EXPECT_TRUE(wait_until(
        [] {
            return output().find(
                       "No Distribution configured or allowed, pushing logs is not possible in this configuration") !=
                   std::string::npos;
        },
        5s));
}

// Runs last in the suite: no log line, debug ones included, holds the token or a clipboard text.
TEST_F(SystemRoutes, ZzNoSecretInTheLog) {
    // GoogleTest runs the tests of a suite in the order they are defined unless told to shuffle,
    // so a new test belongs above this one for its log lines to be covered. Both kinds of
    // clipboard text are sent through their routes once more before the log is searched.
    set_clipboard(kClipboardText);
    get("/clipboard", bearer("Bearer t0k"));
    set_clipboard("::bbl::oojhn::secret-agent-token");
    get("/event/ds-ping/clipboard", bearer("Bearer t0k"));
    // The code word is given without its surrounding blanks, so a trimmed copy in the log would be
    // found too.
    expect_no_secret_in(output(), {"t0k", "zq-code-77", "secret-agent-token"});
}

// ---------------------------------------------------------------- online mode

TEST(SystemRoutesOnline, LogPushAndTheJwtCheck) {
    // The two numbers are the statuses expected from /logs/push and /info. With --enable.jwt both
    // ask for a token and give 401; disabling the logs changes only the push, to 405.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        long push_status;
        long info_status;
    };
    const Case cases[] = {
        {"online", {}, 202, 200},
        {"logs disabled", {"--disable.ds.logs"}, 405, 200},
        {"jwt", {"--enable.jwt"}, 401, 401},
        {"curl", {"--enable.curl"}, 202, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApiOptions options;
        options.log = kLog;
        // Nothing is expected to listen at this address. A 202 therefore means that the push was
        // accepted, not that the Distribution Service received it.
        options.args = {"--ds.server_address", "127.0.0.1:" + std::to_string(unused_port())};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.env = {{"VRK_REG_TOKEN", kToken}};
        ApiInstance api(options);
        ASSERT_GT(api.port(), 0) << api.output();
        const auto push = api.get("/logs/push", {.marker = false});
        EXPECT_EQ(push.status, c.push_status) << push.body;
        if (c.push_status == 202) {
            EXPECT_EQ(push.body, "");
        } else if (c.push_status == 405) {
            EXPECT_EQ(ApiInstance::error_of(push), (ApiError{405, 113140}));
        }
        EXPECT_EQ(api.get("/info", {.marker = false}).status, c.info_status);
        // Checked in each case, the JWT one included: the registry's callback is admitted by its
        // own credential and needs no JWT.
        const auto are_you = api.get("/ru/" + account(), {.marker = false, .headers = {{"Authorization", "Bearer t0k"}}});
        EXPECT_EQ(api.data_of(are_you), true);
        if (c.info_status == 200) {
            const auto info = ordered_json::parse(api.get("/info", {.marker = false}).body);
            const auto& service = info["data"]["vrkInfoAPI"]["service"];
            EXPECT_EQ(service["deviceType"], "DEVICE");
            EXPECT_EQ(service["distributionServiceUrl"].get<std::string>().ends_with("/v3_5"), true);
            // The emptiness test comes first because the plain online case has no extra arguments
            // to index.
            const bool curl = !c.args.empty() && c.args[0] == "--enable.curl";
            EXPECT_EQ(service["curlEnabled"], curl);
            // With curl off the key must be missing altogether, not present with null or an empty
            // text.
            EXPECT_EQ(service.contains("curlFeatures"), curl);
            if (curl) {
                EXPECT_EQ(service["curlFeatures"].get<std::string>().rfind("libcurl ", 0), 0u);
            }
        }
        expect_no_secret_in(api.output(), {"t0k"});
    }
}

// With the DS central registry on, the clipboard event consumes the clipboard
// and pings with an agent token only; the token never reaches the log.
TEST(SystemRoutesOnline, ClipboardEventWithTheCentralRegistry) {
    vrk::test::TempDir clip_folder;
    const fs::path clip = clip_folder.path() / "clipboard";
    ApiOptions options;
    options.log = kLog;
    options.args = {"--ds.server_address", "127.0.0.1:" + std::to_string(unused_port()), "--ds.reg", "true"};
    options.env = {{"VRK_REG_TOKEN", kToken}, {"VRK_CLIPBOARD_FILE", clip.string()}};
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    const vrk::test::RequestOptions bearer{.marker = false, .headers = {{"Authorization", "Bearer t0k"}}};

    // The closing "::" of the prefix decides. "::bbl::oojhn::" with nothing after it still goes to
    // token verification, while "::bbl::oojhn" counts as ordinary text. In both cases the
    // clipboard is emptied.
    const struct {
        const char* clipboard;
        const char* logged;
    } cases[] = {
        {"::bbl::oojhn::secret-agent-token", "[REG->API*]::Verify agent token"},
        {"::bbl::oojhn::", "[REG->API*]::Verify agent token"},
        {"no-token-here-zq", "[REG->API*]::No valid token found, sync to DS not needed"},
        {"::bbl::oojhn", "[REG->API*]::No valid token found, sync to DS not needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipboard);
        vrk::test::write_text(clip, c.clipboard);
        // Neighbouring cases expect the same message. Searching only from this offset keeps a line
        // logged by the previous case from satisfying the current one.
        const std::size_t before = api.output().size();
        const auto answer = api.get("/event/ds-ping/clipboard", bearer);
        EXPECT_EQ(answer.status, 202);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(vrk::test::read_text(clip), "") << "the clipboard is consumed";
        // The 202 may be sent before the background work has logged its result, so the line is
        // polled for. The clipboard, in contrast, must already be empty when the answer arrives.
        ASSERT_TRUE(wait_until([&] { return api.output().find(c.logged, before) != std::string::npos; }, 15s))
            << api.output().substr(before);
    }
    const auto ping = api.get("/event/ds-ping", bearer);
    EXPECT_EQ(ping.status, 202);
    EXPECT_TRUE(wait_until([&] { return api.output().find("[REG->API*]::Sync with DS Central registry") != std::string::npos; }, 15s));
    expect_no_secret_in(api.output(), {"t0k", "secret-agent-token", "no-token-here-zq"});
}

}  // namespace

// ---------------------------------------------------------------- the real vrk-reg with the real vrk-api

namespace {
namespace real {

using vrk::test::http_request;

// Requests to a vrk-reg on 127.0.0.1:`port`.
struct RegistryCalls {
    // Scheme, host and port without a trailing slash, because the paths passed to v3 begin with
    // one.
    std::string base;
    // A null body means that none is sent: no Content-Type header, an empty text and false as the
    // last argument. The client marker goes with each request.
    HttpAnswer v3(const std::string& method, const std::string& path, const json& body = nullptr) const {
        std::vector<std::pair<std::string, std::string>> headers{{"X-CSRF-Token", vrk::test::client_marker()}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return http_request(method, base + path, headers, body.is_null() ? std::string() : body.dump(), !body.is_null());
    }
    // Unwraps the "data" part of a signed answer. The checks are non-fatal, and parsing without
    // exceptions turns malformed text into a value that is not an object, so the caller gets null
    // and the test reports the body.
    json data(const HttpAnswer& answer) const {
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json body = json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("signature")) << answer.body;
        return body.is_object() ? body.value("data", json()) : json();
    }
    // The API ports the registry lists; empty when it does not answer.
    std::vector<std::string> ports() const {
        // This is polled while the registry is still starting, so a failed connection or an
        // unexpected answer must read as "nothing listed yet" instead of ending the test with an
        // exception.
        try {
            const auto listed = json::parse(v3("GET", "/v3/agents").body, nullptr, false);
            std::vector<std::string> out;
            if (listed.is_object() && listed["data"].is_array())
                for (const auto& agent : listed["data"]) out.push_back(agent["apiPort"]);
            return out;
        } catch (const std::exception&) {
            return {};
        }
    }
    bool lists(int api_port) const {
        const auto p = ports();
        // The registry lists its ports as strings, hence the conversion before comparing.
        return std::find(p.begin(), p.end(), std::to_string(api_port)) != p.end();
    }
};

// The vrk-reg processes running the built program for `port`; a started one
// is found by its command line, which names its port.
std::vector<pid_t> registry_pids(int port) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // In /proc only the entries made up entirely of digits are processes; the name is the pid
        // that is returned later.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Reading the link fails for a process that has just ended or belongs to another user.
        // With an error code the call returns an empty path instead of throwing, and the entry is
        // skipped as not matching.
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != fs::path(VRK_REG_BIN)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> argv;
        // The kernel separates the arguments in cmdline with NUL bytes, so each one is read up to
        // the next '\0' and blanks inside an argument survive.
        for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
        // Written as i + 1 < size() because size() - 1 would wrap for an empty command line, and
        // because a "-p" in last place has no value to look at.
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "-p" && argv[i + 1] == std::to_string(port)) out.push_back(std::stoi(name));
    }
    return out;
}

const std::string kCodeWord = "code-123";

TEST(RealRegistry, ACodeWordFindsTheInstanceAndItsConsentValidatesUntilItEnds) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "http" : "https");
        // Chosen before either process exists: vrk-api needs the port in its arguments, and the
        // real registry is started on the same one only afterwards.
        const int registry_port = unused_port();
        FakeRegistryProgram program;  // the instance's own start attempt finds nothing to run
        vrk::test::TempDir clip_folder;
        const fs::path clip = clip_folder.path() / "clipboard";
        // The start-up registrations are over before the registry runs, so the instance becomes
        // known through a tick of the cycle; one second keeps that wait short.
        std::vector<std::string> extra{"--reg.cycle", "1"};
        if (http) extra.push_back("--http");
        ApiInstance api(registering_api(registry_port, program, extra, {{"VRK_CLIPBOARD_FILE", clip.string()}}));
        ASSERT_GT(api.port(), 0) << api.output();

        // The registry in the instance's user folder, with the same token.
        std::vector<std::string> args{"-U", api.folder().string(), "-s", "127.0.0.1", "-p",
                                      std::to_string(registry_port), "--log", "none,vrk_api=debug",
                                      "--response.checksum"};
        if (http) args.push_back("--http");
        vrk::test::RegProcess registry(api.folder(), args, {{"VRK_REG_TOKEN", kToken}});
        const RegistryCalls reg{std::string(http ? "http" : "https") + "://127.0.0.1:" + std::to_string(registry_port)};
        ASSERT_TRUE(wait_until([&] { return reg.lists(api.port()); }, 10s)) << registry.out() << registry.err();

        // Written only once the instance is listed, since the consent call finds a user by asking
        // the registered instances for their clipboard.
        vrk::test::write_text(clip, kCodeWord);
        const json approved = reg.data(reg.v3("POST", "/v3/consent", {{"codeWord", kCodeWord}}));
        ASSERT_EQ(approved["consentState"], "APPROVED") << approved << registry.out();
        EXPECT_EQ(vrk::test::read_text(clip), "");
        const std::string c = approved["consent"];
        const json valid = reg.data(reg.v3("POST", "/v3/validate", {{"consents", {c}}}));
        EXPECT_EQ(valid["consentState"], "APPROVED") << valid;

        // SIGKILL gives the instance no chance to do anything on its way out. Waiting for the exit
        // then makes sure its port is closed before the registry tries to reach it.
        api.process().send_signal(SIGKILL);
        api.process().wait_exit();
        // The same consent value that was approved a moment ago is no longer accepted, because the
        // instance behind it does not answer. The answer falls back to REQUIRED with an empty
        // list.
        const json gone = reg.data(reg.v3("POST", "/v3/validate", {{"consents", {c}}}));
        EXPECT_EQ(gone, (json{{"consents", json::array()}, {"consentState", "REQUIRED"}}));
        EXPECT_EQ(reg.data(reg.v3("POST", "/v3/consent", {{"codeWord", kCodeWord}}))["consentState"], "REQUIRED");
        EXPECT_TRUE(reg.ports().empty());
        EXPECT_EQ(reg.data(reg.v3("PATCH", "/v3/cleanup")), "done");

        const std::string log = registry.out();
        EXPECT_NE(log.find("...calling " + account() + " client:127.0.0.1:"), std::string::npos) << log;
        // The consent returned by the validation is searched for as well as the first one, and the
        // code word and the token must be missing from both logs.
        expect_no_secret_in(log, {kCodeWord, c, valid["consent"].get<std::string>(), kToken});
        expect_no_secret_in(api.output(), {kCodeWord, c, kToken});
    }
}

// An instance may answer the registry with the longest clipboard text it
// reads: the registry reads such an answer whole, so a consent pass keeps
// that user registered (and empties the clipboard), and the next pass finds
// the user's code word.
TEST(RealRegistry, AUserWithALargeClipboardStaysRegisteredThroughAConsentPass) {
    const int registry_port = unused_port();
    FakeRegistryProgram program;
    vrk::test::TempDir clip_folder;
    const fs::path clip = clip_folder.path() / "clipboard";
    ApiInstance api(registering_api(registry_port, program, {"--reg.cycle", "1"}, {{"VRK_CLIPBOARD_FILE", clip.string()}}));
    ASSERT_GT(api.port(), 0) << api.output();
    vrk::test::RegProcess registry(api.folder(),
                                   {"-U", api.folder().string(), "-s", "127.0.0.1", "-p", std::to_string(registry_port),
                                    "--log", "none,vrk_api=debug", "--response.checksum"},
                                   {{"VRK_REG_TOKEN", kToken}});
    const RegistryCalls reg{"https://127.0.0.1:" + std::to_string(registry_port)};
    ASSERT_TRUE(wait_until([&] { return reg.lists(api.port()); }, 10s)) << registry.out() << registry.err();

    // Beyond what the registry read before (2 MiB). The pass's bound is 5 s of
    // wall time, and a sanitizer build does the answer's JSON work several
    // times slower: there the text stays just past the old limit, so a
    // loaded machine still answers within the bound.
    std::string large(vrk::test::sanitizers::kEnabled ? (2u << 20) + (64u << 10) : 3u << 20, 'x');
    // The replacement is nine characters for nine, so the length stays as chosen above, and each
    // of the two quotes grows to two characters in JSON.
    large.replace(0, 9, "a \"page\" ");  // a few characters JSON escapes
    vrk::test::write_text(clip, large);
    const json pass = reg.data(reg.v3("POST", "/v3/consent", {{"codeWord", kCodeWord}}));
    // The large text is not the code word, so the pass ends without approval. The emptied
    // clipboard then shows that the instance did read it, and the listing that its answer was
    // received.
    EXPECT_EQ(pass["consentState"], "REQUIRED") << pass;
    EXPECT_EQ(vrk::test::read_text(clip), "") << "the clipboard was not read";
    EXPECT_EQ(registry.out().find("[cleanup] inactive user, removing from registry:"), std::string::npos)
        << "the user was dropped as unanswered";
    EXPECT_TRUE(reg.lists(api.port()));

    // A text that escaping would take past the bound (a control character
    // takes six) is one the instance does not read: it stays where it is.
    const std::string escaped_past_the_bound(1u << 20, '\x01');
    vrk::test::write_text(clip, escaped_past_the_bound);
    EXPECT_EQ(reg.data(reg.v3("POST", "/v3/consent", {{"codeWord", kCodeWord}}))["consentState"], "REQUIRED");
    EXPECT_EQ(vrk::test::read_text(clip), escaped_past_the_bound);
    EXPECT_EQ(registry.out().find("[cleanup] inactive user, removing from registry:"), std::string::npos);

    vrk::test::write_text(clip, kCodeWord);
    // Approval at the end shows that the user stayed registered through both passes and can still
    // be asked.
    EXPECT_EQ(reg.data(reg.v3("POST", "/v3/consent", {{"codeWord", kCodeWord}}))["consentState"], "APPROVED")
        << registry.out();
}

TEST(RealRegistry, AnInstanceWithoutARegistryStartsTheBuiltOne) {
    const int registry_port = unused_port();
    ApiOptions options;
    options.standalone = false;
    options.log = kLog;
    // The registry path is the folder of the built vrk-reg, so the first failed registration
    // starts the real program and a later one finds it listening.
    options.args = {"--reg.server_address", "127.0.0.1",  "--reg.port", std::to_string(registry_port),
                    "--cors",               kCorsB64,     "--root.reg.path", fs::path(VRK_REG_BIN).parent_path().string(),
                    "--api.server_address", "127.0.0.1", "--grpc.server_address", "127.0.0.1"};
    options.env = {{"VRK_REG_TOKEN", kToken}};
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    const RegistryCalls reg{"https://127.0.0.1:" + std::to_string(registry_port)};
    EXPECT_TRUE(wait_until([&] { return reg.lists(api.port()); }, 15s)) << api.output();
    const auto started = registry_pids(registry_port);
    // Exactly one: once the started registry answers, the further registrations must not start a
    // second one.
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(api.process().zombie_children(), 0);
    // The instance ends first: its cycle would start the registry again.
    api.process().send_signal(SIGKILL);
    api.process().wait_exit();
    // The registry keeps running after the instance that started it has ended, so it has to be
    // stopped here or it would outlive the test. The pids are looked up again, in case the set
    // changed since the first look.
    for (const pid_t pid : registry_pids(registry_port)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return registry_pids(registry_port).empty(); }, 15s));
}

}  // namespace real
}  // namespace
