// The registry's records as it reads and writes them, and the consent helpers.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/agent.hpp"
#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace vrk::commons {
namespace {

// Holds the eight keys that the cases share, without braces. A tail added to it has to start with
// a comma, or be empty.
constexpr const char* kRequestHead =
    R"("username":"alice","hostname":"box","api_ip":"localhost","api_port":"51001","api_pid":"42",)"
    R"("sandbox_ip":"localhost","sandbox_port":"51002","sandbox_pid":"43")";

// Closes the object around the head and the tail. request_with("") is thus well-formed JSON that
// merely lacks machine_id.
std::string request_with(const std::string& tail) { return std::string("{") + kRequestHead + tail + "}"; }

// The flag reads states whether the body must be accepted; the values themselves are checked in
// the tests that follow.
struct RequestCase {
    const char* name;
    std::string body;
    bool reads;
};

// Required texts must be present and be strings, so a port given as a number is refused. The
// optional keys may be missing or null, but when cors is there it has to be a list of strings,
// without null or nested elements. Unknown keys are skipped with all they contain. A known key
// that comes twice is refused, and only white space may follow the object.
TEST(AgentRequestReader, ReadsTextsStrictlyAndOptionalsLeniently) {
    const std::vector<RequestCase> cases = {
        {"all keys", request_with(R"(,"consent_token":"t","machine_id":"m","cors":["https://a.example"])"), true},
        {"optionals missing", request_with(R"(,"machine_id":"m")"), true},
        {"optionals null", request_with(R"(,"consent_token":null,"machine_id":"m","cors":null)"), true},
        {"empty cors", request_with(R"(,"machine_id":"m","cors":[])"), true},
        {"extra key skipped", request_with(R"(,"machine_id":"m","client":{"a":[1,2]})"), true},
        {"trailing line feed", request_with(R"(,"machine_id":"m")") + "\n", true},
        {"no machine id", request_with(""), false},
        {"port as number", R"({"username":"alice","hostname":"box","api_ip":"localhost","api_port":51001,)"
                           R"("api_pid":"42","sandbox_ip":"localhost","sandbox_port":"51002","sandbox_pid":"43",)"
                           R"("machine_id":"m"})",
         false},
        {"cors element not a text", request_with(R"(,"machine_id":"m","cors":[1])"), false},
        {"cors element null", request_with(R"(,"machine_id":"m","cors":[null])"), false},
        {"cors nested list", request_with(R"(,"machine_id":"m","cors":[["a"]])"), false},
        {"cors a text", request_with(R"(,"machine_id":"m","cors":"https://a.example")"), false},
        {"repeated key", request_with(R"(,"machine_id":"m","machine_id":"n")"), false},
        {"second value after", request_with(R"(,"machine_id":"m")") + " {}", false},
    };
    for (const auto& c : cases) {
        const auto read = json::read_record<AgentRequest>(c.body);
        EXPECT_EQ(static_cast<bool>(read), c.reads) << c.name;
    }
}

// Checks the values behind the accepted cases: the list keeps its order, and a missing key and a
// null both leave the optional empty.
TEST(AgentRequestReader, KeepsTheListAndAbsences) {
    const auto full = json::read_record<AgentRequest>(
        request_with(R"(,"machine_id":"m","cors":["https://a.example","https://b.example"])"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full.value().api_port, "51001");
    ASSERT_TRUE(full.value().cors);
    EXPECT_EQ(*full.value().cors, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_FALSE(full.value().consent_token);

    const auto nulls = json::read_record<AgentRequest>(request_with(R"(,"consent_token":null,"machine_id":"m","cors":null)"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls.value().cors);
    EXPECT_FALSE(nulls.value().consent_token);
}

// Texts are compared instead of members, which also covers the key order, the ë outside ASCII and
// the absent consent token.
TEST(AgentRequestReader, ReadsWhatTheWriterWrites) {
    AgentRequest request{"zoë", "box", "localhost", "1", "2", "localhost", "3", "4", std::nullopt, "m",
                         std::vector<std::string>{"https://a.example"}};
    const std::string text = json::to_string(request);
    const auto read = json::read_record<AgentRequest>(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_string(read.value()), text);
}

// A record may also arrive as an array with its values in member order. Null stands for the absent
// consent token in the ninth place.
TEST(AgentRequestReader, AcceptsThePositionalForm) {
    const auto read = json::read_record<AgentRequest>(
        R"(["u","h","i","1","2","si","3","4",null,"m",["https://a.example"]])");
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value().machine_id, "m");
    EXPECT_EQ(read.value().cors->size(), 1u);
    // Here ten values stand where eleven are expected. The positional form needs a place for cors
    // as well, although the keyed form may leave that key out.
    EXPECT_FALSE(json::read_record<AgentRequest>(R"(["u","h","i","1","2","si","3","4",null,"m"])"));
}

// The connection state is left at its default, which is written as ONLINE, and client_last_used
// stays absent. Tests below search for these exact texts, so changing a value here means changing
// them too.
AgentValue sample_agent() {
    AgentValue v;
    v.username = "alice";
    v.hostname = "box";
    v.api_ip = "localhost";
    v.api_port = "51001";
    v.api_pid = "42";
    v.sandbox_ip = "localhost";
    v.sandbox_port = "51002";
    v.sandbox_pid = "43";
    v.api_last_used = "2024-05-01T08:09:10.123456789Z";
    v.validity_in_days = "365";
    return v;
}

// The text has to survive reading and writing without a changed byte, because the consent hash is
// taken over it. The second agent covers the optional time and a state other than the default.
TEST(AgentValueReader, RoundTripsByteIdentically) {
    AgentValue marked = sample_agent();
    marked.client_last_used = "2024-05-02T08:09:10.000000001Z";
    marked.connection_state = ConnectionState::CONSENT;
    for (const AgentValue& value : {sample_agent(), marked}) {
        const std::string text = json::to_string(value);
        const auto read = json::read_record<AgentValue>(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read.value(), value);
        EXPECT_EQ(json::to_string(read.value()), text);
    }
}

TEST(AgentValueReader, NullOptionalIsWrittenBackWithoutTheKey) {
    std::string text = json::to_string(sample_agent());
    // The null key is inserted just before validityInDays, where the writer would put a real
    // value. Reading it and writing again must give the text without that key.
    const std::string with_null = text.substr(0, text.find(",\"validityInDays\"")) + ",\"clientLastUsed\":null" +
                                  text.substr(text.find(",\"validityInDays\""));
    const auto read = json::read_record<AgentValue>(with_null);
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_string(read.value()), text);
}

TEST(AgentValueReader, RefusesAnUnknownStateAndANumericValidity) {
    std::string text = json::to_string(sample_agent());
    std::string offline = text;
    // The 8 is the length of ONLINE with its two quotes, so the replacement swaps the whole JSON
    // string.
    offline.replace(offline.find("\"ONLINE\""), 8, "\"OFFLINE\"");
    EXPECT_FALSE(json::read_record<AgentValue>(offline));
    std::string numeric = text;
    // Replacing the five characters of "365", quotes included, turns the text into a number, which
    // the reader does not convert.
    numeric.replace(numeric.find("\"365\""), 5, "365");
    EXPECT_FALSE(json::read_record<AgentValue>(numeric));
}

// Computes the expected hash straight from OpenSSL over a given text, so the tests do not rely on
// consent_hash to check itself.
std::string base64_sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64::encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The hashed text is spelled out by hand: compact JSON, camel-case keys, members in a fixed order.
// Any change to the writer that alters one byte gives another hash, and consents signed before
// would no longer match.
TEST(ConsentHelpers, HashCoversTheCompactAgentWithOptionalKeysInPlace) {
    AgentValue agent = sample_agent();
    const std::string plain =
        R"({"username":"alice","hostname":"box","apiIp":"localhost","apiPort":"51001","apiPid":"42",)"
        R"("sandboxIp":"localhost","sandboxPort":"51002","sandboxPid":"43",)"
        R"("apiLastUsed":"2024-05-01T08:09:10.123456789Z","validityInDays":"365","connectionState":"ONLINE"})";
    EXPECT_EQ(consent_hash(agent), base64_sha256(plain));
    // A SHA-256 digest has 32 bytes; base64 turns them into eleven groups of four characters, 44
    // in all, with one padding sign.
    EXPECT_EQ(consent_hash(agent).size(), 44u);

    // Once set, the time appears between apiLastUsed and validityInDays and not at the end, so it
    // changes the text in the middle and with it the hash.
    agent.client_last_used = "2024-05-02T00:00:00.000000000Z";
    const std::string marked =
        R"({"username":"alice","hostname":"box","apiIp":"localhost","apiPort":"51001","apiPid":"42",)"
        R"("sandboxIp":"localhost","sandboxPort":"51002","sandboxPid":"43",)"
        R"("apiLastUsed":"2024-05-01T08:09:10.123456789Z","clientLastUsed":"2024-05-02T00:00:00.000000000Z",)"
        R"("validityInDays":"365","connectionState":"ONLINE"})";
    EXPECT_EQ(consent_hash(agent), base64_sha256(marked));
}

// An unsigned consent has no signedHash key at all. Once the hash is set, the key follows the
// agent, whose own text stays the same in both forms.
TEST(ConsentHelpers, EncodesTheCompactConsentAsPaddedBase64) {
    ConsentDTO consent{sample_agent(), std::nullopt};
    const auto plain = base64::decode(encode_consent(consent));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "{\"agent\":" + json::to_string(sample_agent()) + "}");

    // The hash covers the agent alone, so storing it in the consent does not change what was
    // hashed.
    consent.signed_hash = consent_hash(consent.agent);
    const auto signed_text = base64::decode(encode_consent(consent));
    ASSERT_TRUE(signed_text);
    EXPECT_EQ(*signed_text,
              "{\"agent\":" + json::to_string(sample_agent()) + ",\"signedHash\":\"" + *consent.signed_hash + "\"}");
}

TEST(ConsentHelpers, DecodesWhatItEncodes) {
    ConsentDTO consent{sample_agent(), std::nullopt};
    consent.agent.client_last_used = "2024-05-02T00:00:00.000000000Z";
    consent.signed_hash = consent_hash(consent.agent);
    const auto decoded = decode_consent(encode_consent(consent));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().agent, consent.agent);
    // The hash is computed afresh from the decoded agent and must equal the one carried along.
    // This holds only if decoding loses none of the hashed members.
    EXPECT_EQ(decoded.value().signed_hash, consent_hash(decoded.value().agent));
    EXPECT_EQ(encode_consent(decoded.value()), encode_consent(consent));

    // The consent is built by hand here, without the hash key. It must read as unsigned and encode
    // to the same text as a consent whose hash was never set.
    const auto unsigned_consent = decode_consent(base64::encode("{\"agent\":" + json::to_string(sample_agent()) + "}"));
    ASSERT_TRUE(unsigned_consent);
    EXPECT_FALSE(unsigned_consent.value().signed_hash);
    EXPECT_EQ(encode_consent(unsigned_consent.value()), encode_consent(ConsentDTO{sample_agent(), std::nullopt}));
}

// Whatever goes wrong, in the base64, the UTF-8, the JSON or the record, the caller gets the same
// ConsentError and cannot tell the stages apart.
TEST(ConsentHelpers, RefusesEveryFaultWithConsentError) {
    const std::string agent = json::to_string(sample_agent());
    const std::string good = encode_consent(ConsentDTO{sample_agent(), std::string("h")});
    // A consent whose text is padded (white space after the JSON is allowed),
    // then with its padding removed.
    std::string payload = "{\"agent\":" + agent + "}";
    // Base64 has padding only if the byte count is no multiple of three. A blank is added to the
    // JSON when needed, so that there is padding to remove.
    std::string unpadded = base64::encode(payload);
    while (unpadded.back() != '=') unpadded = base64::encode(payload += ' ');
    // The padded form has to decode first. Otherwise the later refusal could come from the added
    // blank and not from the missing padding.
    ASSERT_TRUE(decode_consent(unpadded));
    while (unpadded.back() == '=') unpadded.pop_back();
    // Swaps the two signs in which the URL alphabet differs from the standard one. The text stays
    // the same if neither occurs in it.
    std::string url_safe = good;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string offline = agent;
    offline.replace(offline.find("\"ONLINE\""), 8, "\"OFFLINE\"");
    // The first two rows break the base64, the rest are encoded properly and fail later. The
    // repeated key is made by cutting the agent's closing brace and adding a second username
    // before closing again.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"line break inside", good.substr(0, 8) + "\n" + good.substr(8)},
        {"padding removed", unpadded},
        {"not JSON", base64::encode("agent")},
        {"not UTF-8", base64::encode("{\"agent\":\xff}")},
        {"no agent", base64::encode(R"({"signedHash":"h"})")},
        {"agent not an object", base64::encode(R"({"agent":"x"})")},
        {"unknown state", base64::encode("{\"agent\":" + offline + "}")},
        {"key repeated inside the agent", base64::encode("{\"agent\":" + agent.substr(0, agent.size() - 1) +
                                                         ",\"username\":\"x\"}}")},
        {"agent key missing", base64::encode(R"({"agent":{"username":"u"}})")},
        {"text after the value", base64::encode("{\"agent\":" + agent + "} 1")},
    };
    for (const auto& [name, text] : faults) {
        const auto decoded = decode_consent(text);
        // The assertion has to come first, since error() may only be asked of a result that
        // failed.
        ASSERT_FALSE(decoded) << name;
        EXPECT_EQ(decoded.error(), VRKError::ConsentError) << name;
    }
    // Without a plus or slash in the good text there is nothing to refuse, as both texts are then
    // equal and decode well.
    if (url_safe != good) {
        EXPECT_FALSE(decode_consent(url_safe));
    }
}

TEST(NestedRecords, ReadByTheSameRulesInsideObjectsAndArrays) {
    const std::string agent = json::to_string(sample_agent());
    // The positional form inside, unknown keys with nested values skipped, and
    // text with escapes kept as it was.
    AgentValue escaped = sample_agent();
    // The user name holds a quote, a backslash, a letter outside ASCII and a line feed, so it only
    // survives if escaping and unescaping mirror each other.
    escaped.username = "a\"b\\c\u00e9\n";
    // Keyed and positional forms may be mixed: an agent given as an array of thirteen places
    // inside a keyed consent, or a keyed agent inside a positional consent. The agent itself is
    // required, so null is refused, and an array with one value is too short.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"agent\":" + agent + ",\"extra\":{\"a\":[1,2.5e3,-3,true,null]}}", true},
        {R"({"agent":["u","h","i","1","2","si","3","4","t",null,"365","CONSENT",null]})", true},
        {"{\"agent\":" + json::to_string(escaped) + "}", true},
        {R"({"agent":null})", false},
        {R"({"agent":["u"]})", false},
        {"[" + agent + ",\"h\"]", true},
    };
    for (const auto& [text, reads] : cases) {
        const auto read = json::read_record<ConsentDTO>(text);
        EXPECT_EQ(static_cast<bool>(read), reads) << text;
    }
    // The table only tells whether a text reads; this checks that the escaped name also comes back
    // with the same characters.
    const auto read = json::read_record<ConsentDTO>("{\"agent\":" + json::to_string(escaped) + "}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value().agent, escaped);
}

}  // namespace
}  // namespace vrk::commons
