// vrk-reg's consent and validation flows: the code word on the clipboard,
// the instances it asks and how it keeps what they answer.
#include "reg_server_suite.hpp"

namespace vrk::test {
namespace {

using namespace reg_server;

// The first test also searches the registry's log for this text, so it has to be a string that no
// ordinary log line contains.
constexpr const char* kCodeWord = "code-1";

// The data is the code word for a clipboard answer and a boolean for a user check, hence a JSON
// value and not a fixed type.
json envelope_of(bool success, json data) { return json{{"success", success}, {"data", std::move(data)}}; }

// The stand-in's script: per-path answers for user "u".
json instance_script(json clipboard_reply, json ru_reply) {
    return json{{"paths", {{"/clipboard", std::move(clipboard_reply)}, {"/ru/u", std::move(ru_reply)}}}};
}
// The body goes into the script as text, not as nested JSON, so a case can also put a hand-written
// string there, as the one over 2 MiB does.
json body_reply(const json& body, int status = 200) { return json{{"status", status}, {"body", body.dump()}}; }

class Flows : public Registry {
protected:
    // Registers `user` of this machine as served by localhost:`port`.
    void register_user(const std::string& user, int port) {
        // ASSERT_EQ ends only this helper. A refused ping fails the test, but the caller goes on
        // with its next line.
        ASSERT_EQ(ping(agent_request(user, "m", nullptr, host(), std::to_string(port))).status, 200);
    }
    HttpAnswer consent(const json& body) { return v3("POST", "/v3/consent", body.dump()); }
    HttpAnswer validate(const json& consents) { return v3("POST", "/v3/validate", json{{"consents", consents}}.dump()); }
    // Names are sorted so that expectations do not depend on the order in which the registry lists
    // its entries. An empty store gives an empty array.
    json users() {
        std::vector<std::string> names;
        for (const auto& agent : agents()) names.push_back(agent["username"]);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Text that is not base64 gives null. Text that decodes but is not JSON gives a discarded
    // value, because parsing runs with exceptions off.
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
        // The deadline keeps a missing call from hanging the test. Running out of time records a
        // non-fatal failure and returns, so a caller with a pass still running in another thread
        // goes on to collect it.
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

TEST_F(Flows, ACodeWordOnTheClipboardIssuesAConsentThatValidates) {
    RegistryStandIn instance({.script = instance_script(body_reply(envelope_of(true, kCodeWord)),
                                                        body_reply(envelope_of(true, true)))});
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    register_user("u", instance.port());
    // Both snapshots have to be taken before the consent call, which marks the entry. The raw text
    // is kept beside the parsed value for the character-by-character comparison below.
    const json before = agents()[0];
    const std::string raw_before = v3("GET", "/v3/agents/u").body;

    const json approved = signed_data(consent({{"codeWord", kCodeWord}}), dir_.path());
    ASSERT_EQ(approved["consentState"], "APPROVED") << approved;
    const std::string c = approved["consent"];
    EXPECT_EQ(approved["consents"], json::array({c}));
    const json dto = decoded(c);
    EXPECT_EQ(dto["agent"], before) << "the entry as it was before the marking";
    // A 32-byte hash in base64 takes 44 characters: ten full groups of three bytes and one padded
    // group make 11 groups of four.
    EXPECT_EQ(dto["signedHash"].get<std::string>().size(), 44u);
    // The consent's agent is the entry's exact text: key order kept.
    const auto plain = base64::decode(c);
    ASSERT_TRUE(plain);
    // Cuts the record out of the signed envelope: the 7 skipped characters are "data": with its
    // quotes and colon, and the cut ends before the signature member. The check below is on a
    // prefix only, since the consent's hash follows the agent.
    const std::string entry_text = raw_before.substr(raw_before.find(R"("data":)") + 7);
    EXPECT_TRUE(plain->starts_with(R"({"agent":)" + entry_text.substr(0, entry_text.find(R"(,"signature")"))))
        << *plain;

    const auto calls = instance_calls(instance);
    // The order matters: the clipboard is read first, and the user is confirmed with a second call
    // once the code word has matched.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["path"], "/clipboard");
    EXPECT_EQ(calls[1]["path"], "/ru/u");
    for (const auto& call : calls) {
        EXPECT_EQ(call["method"], "GET");
        EXPECT_EQ(header_names(call), (std::vector<std::string>{"X-CSRF-Token", "content-type", "Authorization"}));
        // Each header is a name and value pair. The three checked values start at index 1, not 0,
        // so the indexes do not line up with positions in the name list above.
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
    // The two must differ because c carries the record from before the marking, while n carries it
    // with the state CONSENT.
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
    // A refused consent is dropped from the answer, not reported as an error: the request still
    // succeeds, with an empty list and the state REQUIRED.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const json answer = signed_data(validate(r.consents), dir_.path());
        EXPECT_EQ(answer, (json{{"consents", r.expected}, {"consentState", "REQUIRED"}}));
    }
    EXPECT_NE(reg->out().find("Invalid signature found for consent:u"), std::string::npos);
    // Text that is not base64 is treated differently from a consent that fails its check: it fails
    // the whole request, even beside a valid consent.
    const auto broken = validate(json::array({c, "not-a-base64!"}));
    EXPECT_EQ(answered_json(broken, reg->out(), 500)["code"], 114501);

    // A code word that differs by a line break or by case does not match.
    for (const std::string word : {"code-1\n", "CODE-1"}) {
        SCOPED_TRACE(word);
        // Without a match the list comes back exactly as sent, with the duplicate "a" still in it.
        const json sent = json::array({"a", "a", c});
        const json answer = signed_data(consent({{"codeWord", word}, {"consents", sent}}), dir_.path());
        EXPECT_EQ(answer, (json{{"consents", sent}, {"consentState", "REQUIRED"}}));
    }
    // On approval the list is rebuilt: duplicates collapse and the new consent is appended, so
    // "a", "a" becomes "a" and the new one.
    const json again = signed_data(consent({{"codeWord", kCodeWord}, {"consents", json::array({"a", "a"})}}), dir_.path());
    EXPECT_EQ(again["consents"], json::array({"a", again["consent"]}));
    EXPECT_NE(reg->out().find("skipped user:u"), std::string::npos);

    // No secret at debug level.
    const std::string log = reg->out();
    // This check gives the search below its meaning: it proves that the detailed lines were
    // written, where an empty log would pass without showing anything. The log is read after
    // approvals, refusals and the 500, so it covers all those paths.
    EXPECT_NE(log.find("The hash is correct:"), std::string::npos);
    for (const std::string& secret : {std::string(kCodeWord), c, n, std::string(kToken), dto["signedHash"].get<std::string>(),
                                      decoded(n)["signedHash"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The user check is decided by the data member alone. The first row has status 500 and success
// false and is still approved, while a successful answer without data is not. In each row the
// instance has already answered the clipboard call, so it keeps its place in the store whatever
// happens to the second call.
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
    // The call blocks until the pass ends, so it runs in its own thread while this one talks to
    // the registry.
    auto pending = std::async(std::launch::async, [this] { return consent({{"codeWord", kCodeWord}}); });
    // The count is 2 because the first pass already made one clipboard call. Once the second has
    // arrived, the pass is surely running. Without this wait the request below could get in first
    // and become the running pass itself.
    wait_for_calls(instance, "/clipboard", 2);
    const auto second = consent({{"codeWord", "x"}});
    EXPECT_EQ(second.status, 503);
    // The refusal is compared as raw text because it carries no signature for signed_data to
    // check.
    EXPECT_EQ(second.body, R"({"success":false,"code":1234})");
    // The port is closed, so x would have left the store had the pass asked it. Finding it there
    // afterwards proves that the pass worked on the entries present at its start.
    register_user("x", vrk::test::unused_port());
    EXPECT_EQ(v3("GET", "/v3/agents").status, 200);
    EXPECT_EQ(signed_data(pending.get(), dir_.path())["consentState"], "REQUIRED");
    EXPECT_EQ(users(), json::array({"w", "x"})) << "x registered while the pass ran and was not asked";
    // An instance with another certificate gets no request and goes.
    instance.set_script(json{{"certificate", "other"}});
    // Counted before the consent call, so that an unchanged number afterwards proves the registry
    // gave up on the connection before sending a request.
    const std::size_t seen = instance.requests().size();
    register_user("u", instance.port());
    EXPECT_EQ(signed_data(consent({{"codeWord", kCodeWord}}), dir_.path())["consentState"], "REQUIRED");
    EXPECT_EQ(instance.requests().size(), seen);
    // Two entries leave in this pass: u for its certificate, and x, whose closed port is now asked
    // for the first time.
    EXPECT_EQ(users(), json::array({"w"}));
}

// The consent hash as a page could compute it: the unkeyed SHA-256 of the record.
std::string unkeyed_hash(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The length is passed explicitly because the digest is raw bytes and may contain zeros. The
    // result has 44 characters, as an issued hash does, so length alone cannot tell the two apart.
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The exact text of a signed envelope's data.
std::string data_text(const std::string& body) {
    // For {"success":true,"data":{"a":1},"signature":"s"} this returns {"a":1}. Working on the
    // text and not on parsed JSON keeps the exact characters, which the hash depends on. An
    // envelope of another shape gives an empty string, so callers have to check for that.
    const std::string prefix = R"({"success":true,"data":)";
    // The search runs from the end so that a similar member inside the data cannot cut it short.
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
    // The forged consent has the same layout as an issued one and the same record text, as the
    // check on the issued one confirms. Only the hash differs, so its refusal shows that the hash
    // needs more than public data.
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
    // symlink_status does not follow links, so the key has to be a regular file itself and not a
    // link to one.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_EQ(fs::file_size(key), 32u);
    // Exactly read and write for the owner, mode 0600. The mask limits the comparison to the
    // ordinary permission bits.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string key_bytes = read_text(key);

    // A new registry process: the store starts empty, the key is kept.
    reg.reset();
    reg = start({}, {}, "restarted");
    ASSERT_TRUE(serving(*reg)) << reg->err();
    EXPECT_EQ(read_text(key), key_bytes);
    register_user("bob", instance.port());
    // Two consents go in and one comes out: the forged one is dropped, and the issued one is
    // replaced by a fresh consent for the newly registered entry.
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
    // Each round waits up to 100 ms for the pass and then times one list request, so the list is
    // sampled until the pass ends.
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
    // Guards the loop above: had the pass ended within the first wait, none of the list checks
    // would have run.
    EXPECT_GT(asked, 0);
    // Called one after another, twelve silent instances took 60 s.
    EXPECT_LT(took, std::chrono::seconds(30));
    const auto calls = calls_of(silent, "/clipboard");
    // Exactly twelve also means that no silent instance was asked twice.
    ASSERT_EQ(calls.size(), 12u) << "every instance is asked within the pass's one bound";
    double first = calls.front()["time"];
    double last = first;
    for (const auto& call : calls) {
        first = std::min(first, call["time"].get<double>());
        last = std::max(last, call["time"].get<double>());
    }
    // Sixty seconds for twelve calls is 5 s each, so calls made in turn would start up to 11 × 5 =
    // 55 s apart. A spread under 5 s shows that no call waited for another to time out.
    EXPECT_LT(last - first, 5.0);
    EXPECT_EQ(agents(), json::array()) << "silent instances leave the store";
}

// In this mode neither route issues or checks consents: both answer with a fixed state and leave
// out the consents sent. Each request still makes the registry call its instances, on one path for
// validate and a longer one for consent, and drops those that cannot be reached.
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

    // The validate call above removed v, so it is registered again to show that the consent route
    // drops a closed port too.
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
    // The readiness check is given the plain address explicitly, and base_ is changed before the
    // first ping so that the requests below go to it as well.
    const bool up = registry_serves(*reg, "http://127.0.0.1:" + std::to_string(port_), dir_.path());
    ASSERT_TRUE(up) << reg->err();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    register_user("u", instance.port());
    EXPECT_EQ(signed_data(consent({{"codeWord", kCodeWord}}), dir_.path())["consentState"], "APPROVED");
    EXPECT_EQ(instance.requests().size(), 2u);
}

TEST_F(Flows, UnreadableBodiesAreRefusedBeforeTheStore) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    // No instance is registered here, so status 200 means only that the body could be read. The
    // duration has to fit an unsigned 32-bit number: 4294967295 is the largest, and one more or a
    // negative value is refused. An array is accepted in place of an object when it has three
    // elements, but not with one. For validate a missing list is an error, whereas the first test
    // shows that an empty one is not.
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
