// vrk-reg as a program: started on a loopback port with a temporary user
// folder (TLS pair and device keys), driven over HTTPS: its start-up, its
// store of instances, its signatures, CORS update and information.
#include "reg_server_suite.hpp"

namespace vrk::test {
namespace {

using namespace reg_server;

// Start-up is judged in two places: the text vrk-reg writes to standard output, then the headers
// on a plain GET of /alive.
TEST_F(Registry, StartsServesAliveWithTheSecurityHeaders) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->out() << reg->err();
    // Read after serving() has succeeded, because out() reads the file the child process writes to
    // and an earlier look could find it incomplete.
    const std::string out = reg->out();
    // The text up to the first newline is compared whole, so a line printed before this one, or a
    // folder without its quotes, fails the test.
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

// One command line that must end the process, with the exit status and a piece of the error text
// expected. In the cases below, status 2 goes with arguments that are refused and status 1 with a
// start that fails on a missing file.
struct RefusedStart {
    const char* name;
    std::vector<std::string> args;
    bool remove_key;
    int status;
    const char* message;
};

// RegProcess is used directly here, so the registry gets just the arguments of the case. The value
// 65536 is one more than 16 bits can hold.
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
        // The key is moved aside rather than deleted, so that the same file can be put back after
        // the run. The checks in between are EXPECT, which carry on after a failure, so a failed
        // check does not skip the step that restores it.
        if (c.remove_key) fs::rename(dir_ / "vrk.pem", dir_ / "vrk.pem.kept");
        RegProcess reg(dir_.path(), c.args, {{"VRK_REG_TOKEN", kToken}});
        // wait_exit gives -1 if the process still runs after 20 seconds, so a registry that
        // accepts one of these command lines fails here instead of blocking the test.
        EXPECT_EQ(reg.wait_exit(), c.status) << c.name;
        EXPECT_NE(reg.err().find(c.message), std::string::npos) << c.name << ": " << reg.err();
        // The folder line is expected on standard output even when the start is refused.
        EXPECT_TRUE(reg.out().starts_with("Started Registry in folder: ")) << c.name;
        if (c.remove_key) fs::rename(dir_ / "vrk.pem.kept", dir_ / "vrk.pem");
    }
}

TEST_F(Registry, ASecondRegistryOnTheSamePortEndsAndTheFirstServesOn) {
    // The first registry must be serving before the second is started, otherwise either of them
    // could win the port.
    auto first = start();
    ASSERT_TRUE(serving(*first)) << first->err();
    // RegProcess names its output files after its tag and truncates them on opening, so two
    // processes in one folder need different tags to keep their texts apart.
    auto second = start({}, {}, "second");
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_TRUE(second->err().starts_with("Error: ")) << second->err();
    // Asked after the second process has ended, so this also shows that its start and end in the
    // shared folder left the first one working.
    EXPECT_EQ(http_request("GET", base_ + "/alive").status, 200);
}

// Another program holding the port first (here the stand-in other suites
// start on a port of the same range, which answers 200 with an empty body to
// anything) is never taken for the registry: the registry ends, "cannot
// bind", and is not serving.
TEST_F(Registry, AnotherProgramOnItsPortIsNotTakenForIt) {
    // The port is given explicitly, since the default of 0 would let the kernel pick another.
    // HTTPS stays at its default of true, which the https requests to this port need.
    const RegistryStandIn holder({.port = port_});
    ASSERT_EQ(holder.port(), port_);
    // A status of 200 alone therefore proves nothing about who answers. registry_serves looks for
    // the registry's own folder in the /info answer, and an empty body has none.
    ASSERT_EQ(http_request("GET", base_ + "/alive").status, 200) << "the stand-in answers as a registry would";
    auto reg = start();
    EXPECT_FALSE(serving(*reg));
    // port_was_taken needs both an ended process and "cannot bind" in its errors, so a registry
    // that stopped for another reason does not pass.
    EXPECT_TRUE(port_was_taken(*reg)) << reg->err();
}

// A "consent.key" that can be neither read nor replaced (a folder stands in its
// place) does not keep the registry from serving page discovery; the next
// start, with the place usable again, stores a key there.
TEST_F(Registry, StartsWhenTheConsentKeyCanNeitherBeReadNorStored) {
    // The inner folder "x" matters: a directory that is not empty can be neither overwritten by
    // renaming a file onto it nor removed by a plain rmdir.
    fs::create_directories(dir_ / "consent.key" / "x");
    {
        // The block ends this process before the next start: the RegProcess destructor sends
        // SIGTERM and waits, which frees the port for the second registry.
        auto reg = start();
        ASSERT_TRUE(serving(*reg)) << reg->out() << reg->err();
        ASSERT_EQ(ping(agent_request("zoë", "another-machine", json::array())).status, 200);
        // The path carries the user name as percent-encoded UTF-8: "ë" is the two bytes C3 AB, so
        // "zoë" becomes "zo%C3%AB".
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
    // Up to 200 tries with a 50 ms pause after a failed connection give about 10 seconds for the
    // start. Testing running() ends the wait early if the process has stopped, and the output is
    // then shown by the assertion that follows.
    for (int i = 0; i < 200 && !up && reg.running(); ++i) {
        try {
            // The request carries a bearer header because JWT is enabled, and without one the
            // answer would be 401 even from a registry that is up.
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
    // The configured "ds.example" is a bare host name; the scheme in front and "/v3_5" behind are
    // added by the registry.
    EXPECT_EQ(data["vrkInfoAPI"]["service"]["distributionServiceUrl"], "https://ds.example/v3_5");
    EXPECT_EQ(data["vrkInfoAPI"]["service"]["dsRegistryActivated"], true);
    EXPECT_EQ(data["vrkInfoAPI"]["jwtEnabled"], true);
}

// An Origin or a bearer header must be visible ASCII: a URL parser drops a
// tab, so "https://local<TAB>host..." would stand for the allowed origin and be
// echoed with its tab; a bearer header with a tab would pass the JWT bypass.
TEST_F(Registry, AnOriginOrABearerHeaderWithATabIsRefused) {
    auto reg = start({"--ds.server_address", "ds.example", "--enable.jwt"});
    // The probe needs a bearer header of its own, or the registry with JWT on would refuse it and
    // seem not to serve.
    ASSERT_TRUE(serving(*reg, {}, {bearer("x")})) << reg->out() << reg->err();
    const auto alive = [&](Headers headers) { return http_request("GET", base_ + "/alive", headers); };

    // The control case: the same request with a clean origin passes and is echoed, so the refusals
    // below can be put down to the tab.
    const auto allowed = alive({bearer("x"), {"Origin", own_origin_}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.headers.first("access-control-allow-origin"), own_origin_);
    const std::string tabbed[] = {"https://localhost.exa\tmple:" + std::to_string(port_),
                                  "https\t://localhost.example:" + std::to_string(port_)};
    for (const auto& origin : tabbed) {
        SCOPED_TRACE(origin);
        const auto refused = alive({bearer("x"), {"Origin", origin}});
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, "Origin is not allowed to make this request");
        EXPECT_FALSE(refused.headers.first("access-control-allow-origin"));
        // The preflight has no bearer header although JWT is on, as browsers send none with it.
        // The expected 400 rather than 401 shows that the origin is judged first.
        const auto preflight = http_request("OPTIONS", base_ + "/v3/agents/ping",
                                            {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(preflight.status, 400);
        EXPECT_EQ(preflight.body, "Origin is not allowed to make this request");
    }
    // "/alive" and "/info" are on the bypass list: only the header check stands.
    for (const std::string path : {"/alive", "/info"}) {
        SCOPED_TRACE(path);
        // A space inside the value is accepted, so it is the tab, not white space as such, that
        // leads to the 401 below.
        EXPECT_EQ(http_request("GET", base_ + path, {{"Authorization", "Bearer x y"}}).status, 200);
        // The tab is tried inside the token, in front of it and in place of the space after
        // "Bearer".
        for (const std::string value : {"Bearer x\ty", "Bearer \tx", "Bearer\tx"}) {
            const auto refused = http_request("GET", base_ + path, {{"Authorization", value}});
            EXPECT_EQ(refused.status, 401);
            EXPECT_EQ(refused.headers.first("www-authenticate"), "Bearer");
            EXPECT_EQ(refused.body, "");
        }
    }
}

// DNS rebinding: a page under another name that reaches the registry's
// address is refused; this machine's names and the configured DNS name are served.
TEST_F(Registry, ServesOnlyRequestsWhoseHostNamesThisMachine) {
    auto reg = start({"--dns", "vrk.example.test"});
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string p = std::to_string(port_);
    // "vrk.example.test.evil" begins with the configured name, so a comparison by prefix would let
    // it through. "rebind.example" without a port checks that a missing port does not change the
    // outcome.
    const std::pair<std::string, long> cases[] = {
        {"localhost:" + p, 200},      {"127.0.0.1:" + p, 200},   {"vrk.example.test:" + p, 200},
        {"rebind.example:" + p, 400}, {"rebind.example", 400},   {"vrk.example.test.evil:" + p, 400},
    };
    for (const auto& [host, status] : cases) {
        // The connection still goes to base_; the Host header alone changes from case to case.
        const auto answer = http_request("GET", base_ + "/alive", {{"Host", host}});
        EXPECT_EQ(answer.status, status) << host;
        if (status == 400) {
            EXPECT_EQ(answer.body, "") << host;
        }
    }
}

TEST_F(Registry, AnEmptyStoreAnswersAnEmptyListAndDone) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    EXPECT_EQ(agents(), json::array());
    // Cleaning an empty store gives a signed "done". With instances registered the same call
    // answers 202 and no body, as RegistersListsAndFindsInstances checks.
    EXPECT_EQ(signed_data(v3("PATCH", "/v3/cleanup"), dir_.path()), "done");
    // Sent with http_request instead of v3(), the same path is answered as if it did not exist.
    const auto unmarked = http_request("GET", base_ + "/v3/agents");
    EXPECT_EQ(unmarked.status, 404);
    EXPECT_EQ(unmarked.body, "");
}

TEST_F(Registry, RefusesPingsWithoutTheTokenOrWithAnUnreadableBody) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    // The record is a valid one, so the token is the sole reason for the refusals in the loop.
    const json record = agent_request("alice", "m", json::array({kOriginA}));
    // The empty optional stands for no token and "Tx" for a wrong one. Both must get the same
    // status and body, so the answer does not tell the two cases apart.
    for (const auto& bearer : {std::optional<std::string>(), std::optional<std::string>("Tx")}) {
        const auto answer = ping(record, bearer);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Unauthorized"})");
    }
    json numeric = record;
    // The port is expected as a JSON string, so the number 51001 makes the body unreadable. The
    // token is left at ping's default here, and the answer is 400 with a code of its own.
    numeric["api_port"] = 51001;
    const auto bad = ping(numeric);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["code"], 106997);
    // None of the three refused pings may have left a record behind.
    EXPECT_EQ(agents(), json::array());
    EXPECT_EQ(reg->out().find(kToken), std::string::npos);
}

// Registers one instance with this machine's id and one with a foreign id, then follows both
// through the list, the lookup by user, a repeated registration and the CORS set, where the two
// are treated differently.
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
    // The order of this list is part of the check: the search on the raw text below walks through
    // it from front to back.
    const std::vector<std::string> keys{"username", "hostname",    "apiIp",          "apiPort",
                                        "apiPid",   "sandboxIp",   "sandboxPort",    "sandboxPid",
                                        "apiLastUsed", "validityInDays", "connectionState"};
    for (const auto& agent : listed) {
        // The count rules out an extra key, while the names themselves are looked for in the raw
        // text of one record.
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
    // Each search begins where the previous key was found, so a key placed too early is missed and
    // ends the test. If "apiPort" came before "apiIp", looking for it from "apiIp" onwards would
    // find nothing.
    std::size_t at = 0;
    for (const auto& key : keys) {
        const auto found = raw.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in order in " << raw;
        at = found;
    }
    const json zoe = signed_data(v3("GET", "/v3/agents/zo%C3%AB"), dir_.path());
    EXPECT_EQ(zoe["username"], "zoë");

    // "%C3%8B" is the capital "Ë", so the first path shows that user names are matched with regard
    // to case. In the second, GET takes "ping" as a user name, although POST-style registration
    // uses the same path.
    for (const std::string path : {"/v3/agents/ZO%C3%8B", "/v3/agents/ping"}) {
        const auto missing = v3("GET", path);
        EXPECT_EQ(missing.status, 500) << path;
        EXPECT_EQ(missing.body,
                  R"({"success":false,"code":113140,"description":"Agent not found - please restart the halvane"})");
    }

    // A later registration keeps the host name and takes the port and the time.
    ASSERT_EQ(ping(agent_request("zoë", "another-machine", json::array({kOriginB}), "elsewhere", "52000")).status, 200);
    const json again = signed_data(v3("GET", "/v3/agents/zo%C3%AB"), dir_.path());
    // The second ping sent "elsewhere" as host name and "52000" as port: the old host name stays
    // and the new port is taken.
    EXPECT_EQ(again["hostname"], "box");
    EXPECT_EQ(again["apiPort"], "52000");
    // Comparing the times as text is sound because their fields have a fixed width, run from year
    // down to nanoseconds and end in "Z", so text order is time order.
    EXPECT_GT(again["apiLastUsed"].get<std::string>(), zoe["apiLastUsed"].get<std::string>());

    // Only the local instance's origins reach the CORS set.
    const json info = signed_data(http_request("GET", base_ + "/info"), dir_.path());
    const auto cors = info["vrkInfoAPI"]["cors"];
    EXPECT_NE(std::find(cors.begin(), cors.end(), kOriginA), cors.end()) << cors;
    EXPECT_NE(std::find(cors.begin(), cors.end(), own_origin_), cors.end()) << cors;
    EXPECT_EQ(std::find(cors.begin(), cors.end(), kOriginB), cors.end()) << cors;
    // The set shown by /info is also the one enforced: the local instance's origin is served and
    // the foreign one refused.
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

// A hundred pings for ten users run at once. Port and process id are built from the same number,
// so a record mixed from two pings shows: ping 37 is for user7 with port "637" and pid "737".
TEST_F(Registry, ConcurrentPingsAreAllAppliedWhole) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    std::vector<std::future<long>> answers;
    for (int i = 0; i < 100; ++i) {
        // The async policy forces real threads; the default one could put the calls off until
        // get() and run them one after another. The number is captured by value because the loop
        // goes on changing it.
        answers.push_back(std::async(std::launch::async, [this, i] {
            const std::string n = std::to_string(i);
            return ping(agent_request("user" + std::to_string(i % 10), "m", nullptr, "box", "6" + n, "7" + n)).status;
        }));
    }
    // get() waits for the answers, so the list is read after the last ping has been applied.
    for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
    const json listed = agents();
    ASSERT_EQ(listed.size(), 10u);
    for (const auto& agent : listed) {
        const std::string port = agent["apiPort"];
        // Which of a user's ten pings came last is not fixed, so the checks ask for consistency
        // alone: port "637" needs pid "737", and 37 % 10 must be the 7 of "user7".
        EXPECT_EQ(agent["apiPid"], "7" + port.substr(1)) << agent;
        EXPECT_EQ(std::stoi(port.substr(1)) % 10, std::stoi(agent["username"].get<std::string>().substr(4)));
    }
}

// In a folder that holds the TLS pair alone, the device keys are made at
// start-up: the first answer is signed, with the key /device-key gives.
TEST_F(Registry, SignsItsFirstAnswerInAFolderWithoutDeviceKeys) {
    // A folder of its own, declared before the process, so that the process is stopped before the
    // folder object is destroyed.
    TempDir fresh;
    copy_tls_pair(fresh.path());
    RegProcess reg(fresh.path(),
                   {"-U", fresh.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port_), "--response.checksum"},
                   {{"VRK_REG_TOKEN", kToken}});
    ASSERT_TRUE(serving(reg, fresh.path())) << reg.err();
    const auto listed = v3("GET", "/v3/agents");
    ASSERT_EQ(listed.status, 200);
    const json body = json::parse(listed.body);
    ASSERT_TRUE(body.contains("signature")) << listed.body;
    // The body is rebuilt as text around the signature taken from it, which fixes the order of the
    // keys and the absence of spaces, things a comparison of parsed JSON would not notice.
    EXPECT_EQ(listed.body, R"({"success":true,"data":[],"signature":")" + body["signature"].get<std::string>() + "\"}");

    const json key = json::parse(http_request("GET", base_ + "/device-key").body);
    ASSERT_TRUE(key["data"].is_string()) << key;
    // The signature covers the serialized value of "data", here "[]", and not the whole body.
    EXPECT_TRUE(verifies(key_from_public_b64(key["data"]), "[]", body["signature"].get<std::string>()));
}

TEST_F(Registry, TheCorsUpdateAddsDecryptedOriginsOnly) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    // The origins are wrapped twice: joined by a comma and base64-encoded here, then encrypted for
    // the device below. The result travels in "signature", and "data" is just filler.
    const std::string list = base64::encode("https://c.example,https://d.example");
    const auto added = v3("POST", "/v3/cors", json{{"data", "x"}, {"signature", encrypt_for_device(dir_.path(), list)}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.body, "");
    for (const char* origin : {"https://c.example", "https://d.example"})
        EXPECT_EQ(http_request("GET", base_ + "/alive", {{"Origin", origin}}).status, 200) << origin;

    // Each entry fails at a different stage of the unwrapping, yet the answer is the same, so the
    // caller does not learn which stage it was.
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
    // This origin was encrypted correctly but not base64-encoded, so its refusal shows that a
    // failed update adds nothing to the set.
    EXPECT_EQ(http_request("GET", base_ + "/alive", {{"Origin", "https://e.example"}}).status, 400);
}

TEST_F(Registry, InfoDescribesTheRegistry) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const auto answer = http_request("GET", base_ + "/info");
    const json data = signed_data(answer, dir_.path());
    ASSERT_TRUE(data.is_object());
    // Four entries, together with the four names looked up next, mean that there is no other
    // section.
    EXPECT_EQ(data.size(), 4u);
    for (const char* part : {"vrkInfoOS", "vrkInfoRuntime", "vrkInfoUser", "vrkInfoAPI"})
        EXPECT_TRUE(data.contains(part)) << part;
    EXPECT_FALSE(data["vrkInfoRuntime"].contains("desktop"));
    const json api = data["vrkInfoAPI"];
    EXPECT_EQ(api["service"]["deviceType"], "PROXY");
    // A position of 0 from rfind with a start of 0 is a test for the prefix. No distribution
    // server is set here, so just the scheme and the ending are fixed.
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
    // The value must equal the text of device.pub exactly, not merely decode to the same key.
    EXPECT_EQ(key, read_text(dir_ / "device.pub"));
}

}  // namespace
}  // namespace vrk::test
