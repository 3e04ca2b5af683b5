// The real vrk-api started on loopback in a temporary user folder, with the
// card-access simulator as its card-access service.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/ports.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiError;
using vrk::test::ApiInstance;
using vrk::test::HttpAnswer;
using vrk::test::wait_until;

// Runs the program as a child process and judges it by its HTTP answers, its output and logs, its
// exit code and the record the simulator leaves behind. The first three tests share the suite's
// one instance through get() and api(); the others build an ApiInstance of their own, since they
// need other arguments, occupy a port or kill a process. One test rotates the shared instance's
// key, so each test reads the current public key from api() and none relies on a key seen by
// another. Tests that expect start-up to fail, or that act while it is under way, pass wait =
// false and follow the process themselves.
class ApiStartup : public vrk::test::ApiWithSimulator {
protected:
    // The ports as vrk-api picks them itself.
    static void SetUpTestSuite() { start({.scenario = {{"readers", json::array()}}, .given_ports = false}); }
};

TEST_F(ApiStartup, ServesTheDeviceKeySignedWithTheSimulatorAsCardAccessService) {
    const int port = api().port();
    // The suite sets given_ports to false, so this port is vrk-api's own pick, and such a pick
    // must not lie below 55000.
    EXPECT_GE(port, 55000);
    EXPECT_NE(output().find("Started vrk-api in folder: "), std::string::npos) << output();

    // The simulator is a process of its own, so its record is polled for rather than expected to
    // be there as soon as the API has a port.
    ASSERT_TRUE(wait_until([&] { return sim_record().is_object(); }));
    const auto record = sim_record();
    const auto argv = record["argv"];
    // The program's name and three arguments. The size is asserted before the indexing below
    // because operator[] on a const json array checks no range.
    ASSERT_TRUE(argv.is_array() && argv.size() == 4) << record.dump();
    EXPECT_EQ(argv[1], "grpc.server_address=localhost");
    // rfind with position 0 can match only at the start, so this is a prefix test; the port after
    // it differs from run to run.
    EXPECT_TRUE(argv[2].get<std::string>().rfind("grpc.port=", 0) == 0);
    EXPECT_EQ(argv[3], "grpc.log.file.path=.");
    // With this working directory, the relative "." of the log path argument resolves to the user
    // folder.
    EXPECT_EQ(record["cwd"], api().folder().string());

    const auto answer = get("/device-key", {.marker = false});
    ASSERT_EQ(answer.status, 200);
    const std::string pub = api().device_public_key();
    EXPECT_EQ(data_of(answer), pub);  // the signature verified over the data's own text
    const auto body = json::parse(answer.body);
    const auto key = vrk::test::key_from_public_b64(pub);
    // The signature covers the data as JSON text, quotes included: for a key abc the signed text
    // is the five characters "abc", hence the quotes added here.
    EXPECT_TRUE(vrk::test::openssl_verifies(key, "\"" + pub + "\"", body["signature"].get<std::string>()));
}

TEST_F(ApiStartup, RotationReplacesTheKeysAndTheNextAnswerVerifiesWithTheNewOne) {
    ASSERT_EQ(get("/device-key", {.marker = false}).status, 200);
    // Copied before the rotation, as device_public_key() gives the new key afterwards.
    const std::string old_pub = api().device_public_key();

    EXPECT_EQ(get("/device-key-rotate", {.marker = false}).status, 404) << "the marker is required";
    const auto rotated = get("/device-key-rotate");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string new_pub = api().device_public_key();
    EXPECT_NE(new_pub, old_pub);
    EXPECT_EQ(data_of(rotated), true) << "signed with the new key";

    const auto next = get("/device-key", {.marker = false});
    EXPECT_EQ(data_of(next), new_pub);
    // Checked directly against a key built from new_pub, so the result does not rest on data_of()
    // alone.
    EXPECT_TRUE(vrk::test::openssl_verifies(vrk::test::key_from_public_b64(new_pub), "\"" + new_pub + "\"",
                                            json::parse(next.body)["signature"].get<std::string>()));
}

// The fixture's own checks catch what they are there for.
TEST_F(ApiStartup, TheAnswerChecksCatchTamperedEnvelopes) {
    const auto real = get("/device-key", {.marker = false});
    ASSERT_EQ(real.status, 200) << real.body;
    const std::string pub = api().device_public_key();
    const std::string signature = json::parse(real.body)["signature"].get<std::string>();
    std::string other_pub = pub;
    // Changes one character and keeps the length. The replacement depends on what is there so that
    // it always differs: 'A' becomes 'B', and 'q' becomes 'A'.
    other_pub[10] = other_pub[10] == 'A' ? 'B' : 'A';
    // Keeps the headers of the genuine answer, so a failure below can come only from the body or
    // the status.
    const auto with_body = [&](const std::string& body, long status = 200) {
        return HttpAnswer{status, real.headers, body};
    };
    // The baseline: the untouched answer passes, which ties the failures below to the tampering.
    EXPECT_EQ(data_of(real), pub);

    // The failure member is a part of the message data_of() must report. The re-serialised row
    // adds one space before the value: it parses to the same JSON but must fail, because the
    // signed text is taken from the raw body. The reordered row keeps data and signature intact,
    // so only the member order can be at fault. The 201 row has a genuine body, which shows that
    // no status but 200 will do.
    const struct {
        const char* name;
        HttpAnswer answer;
        const char* failure;
    } tampered[] = {
        {"other data", with_body(R"({"success":true,"data":")" + other_pub + R"(","signature":")" + signature + R"("})"),
         "does not verify"},
        {"re-serialised data", with_body(R"({"success":true,"data": ")" + pub + R"(","signature":")" + signature + R"("})"),
         "does not verify"},
        {"members reordered", with_body(R"({"data":")" + pub + R"(","success":true,"signature":")" + signature + R"("})"),
         "order"},
        {"no signature", with_body(R"({"success":true,"data":")" + pub + R"("})"), "signature"},
        {"not 200", with_body(real.body, 201), "not 200"},
        {"an error", with_body(R"({"success":false,"code":1,"description":"x"})", 400), "not 200"},
    };
    for (const auto& c : tampered) {
        SCOPED_TRACE(c.name);
        // Passes only if data_of() reports exactly one non-fatal failure containing the given
        // text, so data_of() must stop at its first finding.
        EXPECT_NONFATAL_FAILURE(data_of(c.answer), c.failure);
    }

    const auto error = error_of(with_body(R"({"success":false,"code":701121,"description":"x"})", 404));
    // The expected value has no description while the error carries "x", so equality rests on
    // status and code, and the description needs its own check.
    EXPECT_EQ(error, (ApiError{404, 701121}));
    EXPECT_EQ(error.description, "x");
    // An error answer without a description is still valid.
    EXPECT_EQ(error_of(with_body(R"({"success":false,"code":7})", 500)), (ApiError{500, 7}));
    // In turn: a success body, a code that is a string, a member too many, and text that is not
    // JSON. The status is 400 throughout, so the body alone causes the refusal.
    for (const char* body : {R"({"success":true,"data":1})", R"({"success":false,"code":"7"})",
                             R"({"success":false,"code":7,"description":"x","more":1})", "plain text"}) {
        SCOPED_TRACE(body);
        EXPECT_NONFATAL_FAILURE(error_of(with_body(body, 400)), "not an error answer");
    }
    EXPECT_NONFATAL_FAILURE(error_of(with_body(R"({"code":7,"success":false})", 400)), "order");
}

// With -f the log goes to daily files in the user folder's "logs", not to the output.
TEST_F(ApiStartup, TheFileLoggerWritesTheLogIntoTheUserFolder) {
    ApiInstance api({.scenario = {{"readers", json::array()}}, .args = {"-f"}});
    // Port 0 counts as a failed start and ends the test here, with the output as the explanation.
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_NE(api.log_files().find("Started vrk-api in folder: "), std::string::npos) << api.log_files();
    EXPECT_EQ(api.output().find("API started on"), std::string::npos) << api.output();
    EXPECT_EQ(api.get("/device-key", {.marker = false}).status, 200);
}

// A start of its own: the simulator of the suite's instance stays alive.
TEST_F(ApiStartup, AKilledSimulatorIsRestartedAndReaped) {
    ApiInstance api({.scenario = {{"readers", json::array()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    // contains() is false for anything but an object, so polling is fine before the record has
    // been written.
    ASSERT_TRUE(wait_until([&] { return api.sim_record().contains("pid"); }));
    const int first = api.sim_record()["pid"].get<int>();
    ::kill(first, SIGKILL);
    // The record may still be the killed simulator's, so a different pid is required, and
    // "listening" shows that the new one got as far as serving. contains() must come first:
    // value() throws on json that is not an object.
    ASSERT_TRUE(wait_until([&] {
        const auto r = api.sim_record();
        return r.contains("pid") && r["pid"].get<int>() != first && r.value("listening", false);
    })) << api.sim_record().dump();
    // A killed child stays a zombie until its parent waits for it, so a count of zero shows that
    // vrk-api collected it. This may come later than the restart, hence a wait of its own.
    EXPECT_TRUE(wait_until([&] { return api.process().zombie_children() == 0; }, 15s));
}

TEST_F(ApiStartup, FatalConditionsEndWithTheirMessages) {
    // The option errors appear both with and without the TLS pair: a missing PEM file must not end
    // start-up before the options are checked. 50001 is the first value over the limit of 50000,
    // and --http does not lift the need for the PEM file.
    const struct {
        std::vector<std::string> extra;
        bool tls;
        const char* message;
    } cases[] = {
        {{}, false, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--http"}, false, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--payload.size", "50001"}, true,
         "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)"},
        {{"--payload.size", "50001"}, false,
         "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)"},
        {{"--ds.reg", "true"}, true, "ds.server_address is required when ds.reg option is enabled"},
        {{"--ds.reg", "true"}, false, "ds.server_address is required when ds.reg option is enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.tls ? " (TLS pair present)" : " (no TLS pair)"));
        ApiInstance api({.scenario = {{"readers", json::array()}}, .args = c.extra, .tls = c.tls, .wait = false});
        EXPECT_NE(api.process().wait_exit(), 0);
        // Polled even after the exit, so output picked up later than the exit status still counts.
        EXPECT_TRUE(wait_until([&] { return api.output().find(c.message) != std::string::npos; }, 15s))
            << api.output();
    }
}

// The modes that weaken or change the service reach the person who started
// vrk-api whatever the log filter: with the default one, which leaves
// start-up's own target out of the log, each is a plain line of standard
// error (and, the log being on standard output, the only one).
TEST_F(ApiStartup, ModeWarningsReachTheConsoleWhateverTheLogFilter) {
    ApiInstance api({.scenario = {{"readers", json::array()}},
                     .args = {"--insecure", "--debug"},
                     .log = "none,vrk_api=info",
                     .wait = false});
    // The order matters: the last entry is the one waited for below, as the sign that the earlier
    // ones have been printed.
    std::vector<std::string> warnings = {"=== DEBUG MODE ===", "=== INSECURE CONTEXT ===",
                                         "=== Standalone CONTEXT (no Registry) ==="};
    // The child runs under the test's own user, so the root warning is due exactly when the test
    // runs as root.
    if (::geteuid() == 0)
        warnings.push_back("=== Running as root: the pages this API serves reach what root reaches ===");
    EXPECT_TRUE(wait_until([&] { return api.output().find(warnings.back()) != std::string::npos; })) << api.output();
    const std::string output = api.output();
    for (const auto& warning : warnings) {
        SCOPED_TRACE(warning);
        // The newlines on both sides demand a line holding nothing else; a log line with a prefix
        // would not match.
        const auto at = output.find("\n" + warning + "\n");
        EXPECT_NE(at, std::string::npos) << output;
        // Searches on from just past the first match. With the newline at 40 and the 18 characters
        // of the debug warning, that is position 59.
        EXPECT_EQ(output.find(warning, at + 1 + warning.size()), std::string::npos) << output;
    }
}

// A listener of the test's own on 127.0.0.1:port; -1 when the port is taken.
int take_port(int port) {
    // SOCK_CLOEXEC keeps the listener out of the programs the tests start, so closing it here
    // really frees the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Either call failing counts as taken. The descriptor is closed then, so callers can retry
    // without leaking; on success the caller owns it and must close it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Several users starting at once: another program takes the port vrk-api
// chose before vrk-api binds it (a slow card-access service holds start-up
// in between). vrk-api chooses another port, says so, and serves there.
TEST_F(ApiStartup, AChosenPortTakenBeforeTheBindIsChosenAgain) {
    // The two seconds are the window in which the test must read the chosen port from the log and
    // occupy it.
    const json slow_info = {{"/info.G_Info_Service/getInfo", {{"reply", json::object()}, {"delay_ms", 2000}}}};
    ApiInstance api({.scenario = {{"readers", json::array()}, {"methods", slow_info}},
                     .log = "vrk_api_main=debug,vrk_api=info",
                     .wait = false,
                     .given_ports = false});
    const std::regex chosen_line("--> API port chosen: (\\d+)");
    int chosen = 0;
    // Also ends when the process has exited, so a failed start does not use up the whole timeout;
    // chosen is then still 0 and the next assertion reports it. The output is held in a named
    // string because smatch points into it.
    ASSERT_TRUE(wait_until([&] {
        std::smatch m;
        const std::string text = api.output();
        if (std::regex_search(text, m, chosen_line)) chosen = std::stoi(m[1]);
        return chosen != 0 || api.process().has_exited();
    })) << api.output();
    ASSERT_NE(chosen, 0) << api.output();
    const int taken = take_port(chosen);
    ASSERT_GE(taken, 0) << "vrk-api bound its port before the test could take it";
    // The listener is closed only after port() has returned, so the first choice stays occupied
    // until the final port is known.
    const int port = api.port();
    ::close(taken);
    ASSERT_NE(port, 0) << api.output();
    EXPECT_NE(port, chosen);
    EXPECT_TRUE(api.logged("The API port " + std::to_string(chosen) +
                           " was taken before it could be bound; using port " + std::to_string(port)))
        << api.output();
    EXPECT_EQ(api.get("/device-key", {.marker = false}).status, 200);
}

// A port given on the command line is the user's choice: taken, start-up ends.
TEST_F(ApiStartup, AGivenPortThatIsTakenEndsStartUp) {
    int port = 0;
    int taken = -1;
    // unused_port() cannot reserve what it finds, so another program may get there first; hence up
    // to twenty tries. The assignment inside the call leaves port at the number tried last, the
    // one the listener holds.
    for (int attempt = 0; attempt < 20 && taken < 0; ++attempt) taken = take_port(port = vrk::test::unused_port());
    ASSERT_GE(taken, 0);
    ApiInstance api({.scenario = {{"readers", json::array()}},
                     .args = {"-p", std::to_string(port)},
                     .wait = false,
                     .given_ports = false});
    // The listener must outlive the process, or a late bind could succeed.
    EXPECT_NE(api.process().wait_exit(), 0);
    ::close(taken);
    EXPECT_NE(api.output().find("Address already in use"), std::string::npos) << api.output();
    // The given port must not be swapped for another one, which is what this message would
    // announce.
    EXPECT_EQ(api.output().find("was taken before it could be bound"), std::string::npos) << api.output();
}

// The card-access service vrk-api starts cannot listen (another program
// holds its port): every card call fails, and the log says why, with the
// port and the service's own words.
TEST_F(ApiStartup, ACardAccessServiceThatCannotListenIsLoggedWithItsOwnLine) {
    int port = 0;
    int taken = -1;
    for (int attempt = 0; attempt < 20 && taken < 0; ++attempt) taken = take_port(port = vrk::test::unused_port());
    ASSERT_GE(taken, 0);
    // The API gets a free port and only the card-access service the occupied one, so vrk-api
    // itself can still come up.
    ApiInstance api({.scenario = {{"readers", json::array()}},
                     .args = {"-p", std::to_string(vrk::test::unused_port()), "-g", std::to_string(port)},
                     .given_ports = false});
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string p = std::to_string(port);
    // The parts are looked for one by one, which leaves their order open; the last stops before
    // the number, so any exit status will do.
    EXPECT_TRUE(api.logged("the card-access service ended by itself")) << api.output();
    EXPECT_TRUE(api.logged("address=localhost:" + p)) << api.output();
    EXPECT_TRUE(api.logged("said=\"vrk-sandbox-sim: cannot listen on 127.0.0.1:" + p + "\"")) << api.output();
    EXPECT_TRUE(api.logged("how=\"exit status ")) << api.output();
    ::close(taken);
}

}  // namespace
