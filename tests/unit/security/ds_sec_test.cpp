/*
 * Checks the signed messages exchanged with the DS in both directions: create_jws signs a payload
 * record with the device key, and the validation functions accept messages signed with the DS key
 * and return their vrk claim. Both sides read their key from a file in the fixture's directory, so
 * a test changes the outcome by rewriting that file between calls. Most tests pass a fixed time,
 * which makes expiry limits exact. The refusal tables sign their faulty claims with the right key,
 * so that the claims and not the signature decide the result.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "ds/sec/ds_sec.hpp"
#include "security/jws_core.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace vrk::ds {
namespace {

using vrk::test::TempDir;
using vrk::test::TestKey;
namespace jws = vrk::security::jws;

// Passed as the current time, so that limits can be tested to the second without depending on the
// clock.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kRs256Header = R"({"alg":"RS256","typ":"JWT"})";

// A function-local static makes the key on first use and keeps it for the rest of the run. The
// three functions hold separate keys, so a signature from one does not verify with another.
const TestKey& device_key() {
    static const TestKey key = vrk::test::make_test_key();
    return key;
}
const TestKey& ds_key() {
    static const TestKey key = vrk::test::make_test_key();
    return key;
}
const TestKey& other_key() {
    static const TestKey key = vrk::test::make_test_key();
    return key;
}

// A payload record as the DS flows declare them.
struct Ping {
    std::string name;
    std::uint64_t count = 0;

    // Ties the JSON names to the members for json::read_record.
    // TypedValidationReadsThePayloadRecord shows that the order in the text does not matter, but
    // that a missing or repeated field is refused.
    static constexpr auto fields() {
        return std::tuple{record::field("name", &Ping::name), record::field("count", &Ping::count)};
    }
    static std::optional<Ping> from_json(std::string_view text) {
        // Turns away text that does not start as an object, such as ["x",7] or null, before the
        // record reader is called.
        if (!jws::starts_as_object(text)) return std::nullopt;
        auto r = json::read_record<Ping>(text);
        if (!r) return std::nullopt;
        // Moves the record out of the result, so that the name is not copied.
        return std::move(r).value();
    }
    // EXPECT_EQ compares whole records with this operator.
    bool operator==(const Ping&) const = default;
};

// The order written here, name and then count, is the order that the exact claims text in
// CreatedMessageHasTheFixedHeaderAndClaims expects.
void write_json(json::Writer& w, const Ping& p) {
    w.object([&] {
        w.member("name", p.name);
        w.member("count", p.count);
    });
}

// A message as the DS sends it, signed by `key`.
std::string ds_message(const std::string& claims, const TestKey& key = ds_key(),
                       const std::string& header = kRs256Header) {
    auto token = jws::sign_compact(*key.pkey, header, claims);
    // GoogleTest's ASSERT macros work only in functions that return void, so a helper that returns
    // a string throws to stop the test.
    if (!token) throw std::runtime_error("test message: signing failed");
    return *token;
}

// The vrk text is inserted as it stands, without quoting or checks, so callers can pass an object,
// a number or text of the wrong shape.
std::string claims_with(std::int64_t exp, const std::string& vrk = R"({"name":"n","count":1})") {
    return R"({"iss":"ds","exp":)" + std::to_string(exp) + R"(,"vrk":)" + vrk + "}";
}

std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Cuts at each dot and keeps empty parts: "a.b." gives "a", "b" and "". Text without a dot
    // gives a single part, so the result is not empty even for empty input.
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
        parts.push_back(token.substr(start, dot - start));
    }
    parts.push_back(token.substr(start));
    return parts;
}

class DsJws : public ::testing::Test {
protected:
    void SetUp() override {
        // The private key is stored as binary DER and the DS key as PEM text. They belong to
        // different pairs, so a message made by create_jws does not pass validation against this
        // setup unless vrkds.pub is replaced.
        vrk::test::write_text(dir / "device_der.priv", vrk::test::private_pkcs1_der(device_key()));
        vrk::test::write_text(dir / "vrkds.pub", ds_key().public_pem);
    }

    TempDir dir;
};

// ---- create_jws ----

TEST_F(DsJws, CreatedMessageHasTheFixedHeaderAndClaims) {
    const Ping payload{"agent \"one\"", 3};
    const auto token = create_jws("dev-id", "", payload, dir.path(), kNow);
    ASSERT_TRUE(token);
    // The JWS compact form uses base64url without padding, so an equals sign anywhere would mean
    // the wrong encoding.
    EXPECT_EQ(token->find('='), std::string::npos);
    const auto parts = split(*token);
    ASSERT_EQ(parts.size(), 3u);
    // The header and claims are compared as text, not as parsed JSON, so a change of member order
    // or spacing fails too. The expiry is 1700000000 + 900 = 1700000900.
    EXPECT_EQ(base64::decode_url(parts[0]), R"({"alg":"RS256","typ":"JWT","kid":"dev-id"})");
    EXPECT_EQ(base64::decode_url(parts[1]),
              R"({"iss":"dev-id","sub":"dev-id","aud":"","exp":1700000900,"iat":1700000000,)"
              R"("vrk":{"name":"agent \"one\"","count":3}})");
    EXPECT_EQ(payload, (Ping{"agent \"one\"", 3}));  // the caller keeps its record
}

TEST_F(DsJws, CreatedMessageExpiresNineHundredSecondsAfterNow) {
    // No time is passed to create_jws here, so the clock is read before and after the call, and
    // iat must fall between the two readings.
    const std::int64_t before = jws::unix_now();
    const auto token = create_jws("dev-id", "", Ping{"n", 1}, dir.path());
    const std::int64_t after = jws::unix_now();
    ASSERT_TRUE(token);
    const std::string claims_json = base64::decode_url(split(*token)[1]).value_or("");
    const auto claims = jws::read_object_members(claims_json);
    ASSERT_TRUE(claims);
    std::vector<std::string> keys;
    for (const auto& m : *claims) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"iss", "sub", "aud", "exp", "iat", "vrk"}));
    // Positions 3 and 4 are exp and iat in the key order compared just above.
    const auto exp = jws::parse_unsigned((*claims)[3].value);
    const auto iat = jws::parse_unsigned((*claims)[4].value);
    ASSERT_TRUE(exp && iat);
    EXPECT_EQ(*exp - *iat, 900u);
    EXPECT_GE(static_cast<std::int64_t>(*iat), before);
    EXPECT_LE(static_cast<std::int64_t>(*iat), after);
}

TEST_F(DsJws, SignatureVerifiesWithTheOpensslTool) {
    const auto token = create_jws("dev-id", "", Ping{"n", 1}, dir.path(), kNow);
    ASSERT_TRUE(token);
    const auto parts = split(*token);
    // The token carries its signature in base64url, while the openssl helper takes standard
    // base64, so it is decoded here and encoded again below. The signed input is the first two
    // parts as they appear in the token, joined by a dot, not the decoded JSON.
    const auto signature = base64::decode_url(parts[2]);
    ASSERT_TRUE(signature);
    const auto check = vrk::test::openssl_verify(device_key(), parts[0] + "." + parts[1], base64::encode(*signature));
    EXPECT_EQ(check.status, 0) << check.output;
    // And it is the device key that signed: another key's tool check fails.
    EXPECT_FALSE(vrk::test::openssl_verifies(other_key(), parts[0] + "." + parts[1], base64::encode(*signature)));
}

TEST_F(DsJws, KeyFileIsReadAtEveryCall) {
    const auto first = create_jws("dev-id", "", Ping{"n", 1}, dir.path(), kNow);
    // Replacing the file between two calls with equal arguments shows whether the key is cached.
    // The second message must verify with the new key.
    vrk::test::write_text(dir / "device_der.priv", vrk::test::private_pkcs1_der(other_key()));
    const auto second = create_jws("dev-id", "", Ping{"n", 1}, dir.path(), kNow);
    ASSERT_TRUE(first && second);
    const auto p1 = split(*first);
    const auto p2 = split(*second);
    EXPECT_TRUE(jws::verify_rs256(*device_key().pkey, p1[0] + "." + p1[1], *base64::decode_url(p1[2])));
    EXPECT_TRUE(jws::verify_rs256(*other_key().pkey, p2[0] + "." + p2[1], *base64::decode_url(p2[2])));
}

TEST_F(DsJws, CreateFailsWithoutAUsablePrivateKey) {
    const std::string der = vrk::test::private_pkcs1_der(device_key());
    // Each case receives the path of a good key file and spoils it in one way. Only PKCS#1 DER
    // that fills the file exactly is accepted: a single NUL after the key or one byte less is
    // enough to be refused, and so is the same key as PKCS#8, base64 or PEM.
    const struct {
        std::function<void(const std::filesystem::path&)> spoil;
        const char* what;
    } cases[] = {
        {[](const auto& f) { std::filesystem::remove(f); }, "file deleted"},
        {[](const auto& f) { vrk::test::write_text(f, ""); }, "empty file"},
        {[](const auto& f) { vrk::test::write_text(f, device_key().private_b64); }, "base64 text instead of DER"},
        {[](const auto& f) { vrk::test::write_text(f, device_key().private_pem); }, "PEM instead of DER"},
        {[](const auto& f) { vrk::test::write_text(f, *base64::decode(device_key().private_pkcs8_b64)); },
         "PKCS#8 DER"},
        {[&](const auto& f) { vrk::test::write_text(f, der + '\0'); }, "a byte after the key"},
        {[&](const auto& f) { vrk::test::write_text(f, der.substr(0, der.size() - 1)); }, "cut short"},
        {[](const auto& f) { vrk::test::write_text(f, *base64::decode(device_key().public_b64)); }, "public key"},
        {[](const auto& f) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         "a folder in its place"},
    };
    for (const auto& c : cases) {
        const auto file = dir / "device_der.priv";
        // Each case starts from a freshly written good key, so the result depends only on its own
        // change. remove_all also accepts a path that no longer exists, as after the case that
        // deletes the file.
        std::filesystem::remove_all(file);
        vrk::test::write_text(file, der);
        c.spoil(file);
        const auto token = create_jws("dev-id", "", Ping{"n", 1}, dir.path(), kNow);
        ASSERT_FALSE(token) << c.what;
        EXPECT_EQ(token.error(), VRKError::DsJweError) << c.what;
    }
    // The next call with the key back in place works.
    std::filesystem::remove_all(dir / "device_der.priv");
    vrk::test::write_text(dir / "device_der.priv", der);
    EXPECT_TRUE(create_jws("dev-id", "", Ping{"n", 1}, dir.path(), kNow));
}

TEST_F(DsJws, CreatedMessagePassesValidationWithTheSigningKey) {
    // Puts the device's public key where the DS key is expected, so that a message can go through
    // both creation and validation.
    vrk::test::write_text(dir / "vrkds.pub", device_key().public_pem);
    const auto token = create_jws("dev-id", "", Ping{"round", 42}, dir.path(), kNow);
    ASSERT_TRUE(token);
    const auto back = validate_and_parse_jws<Ping>(dir.path(), *token, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Ping{"round", 42}));
}

// ---- validate_and_parse_jws ----

TEST_F(DsJws, ValidMessageGivesTheExactVrkText) {
    // The expected vrk is the exact source text: spaces inside the value stay, while those around
    // it are dropped. Brackets and escaped quotes inside strings must not end the value early. The
    // last case shows that a future nbf and odd types in iss, sub, aud and iat do not lead to
    // refusal.
    const struct {
        std::string claims;
        std::string vrk;
    } cases[] = {
        {claims_with(kNow + 900), R"({"name":"n","count":1})"},
        {R"({"exp":1700000900,"vrk" :  { "b" : [1,{"c":"}]"}], "a":"\"}" }  ,"iss":"x"})",
         R"({ "b" : [1,{"c":"}]"}], "a":"\"}" })"},
        {R"({"vrk":"text, with } and \\","exp":1700000900})", R"("text, with } and \\")"},
        {"\n{ \"exp\" : 1700000900 , \"vrk\" : 5 }\r\n", "5"},
        {R"({"exp":1700000900,"vrk":[{"x":null},true,-1.5e3]})", R"([{"x":null},true,-1.5e3])"},
        {R"({"exp":1700000900,"\u0076rk":{}})", "{}"},  // escaped key
        {R"({"exp":1700000900,"nbf":1800000000,"iss":1,"sub":[],"aud":{"a":1},"iat":"x","vrk":{}})", "{}"},
    };
    for (const auto& c : cases) {
        const auto text = validate_and_parse_jws_json(dir.path(), ds_message(c.claims), kNow);
        ASSERT_TRUE(text) << c.claims;
        EXPECT_EQ(*text, c.vrk);
    }
}

TEST_F(DsJws, TypedValidationReadsThePayloadRecord) {
    // The payload lists count before name, and the message expires exactly at the current time,
    // which is still accepted.
    const auto ok =
        validate_and_parse_jws<Ping>(dir.path(), ds_message(claims_with(kNow, R"({"count":7,"name":"x"})")), kNow);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (Ping{"x", 7}));

    // These payloads are valid JSON in properly signed, unexpired messages. They fail only because
    // they do not fit the record: a field is missing, has the wrong type or is repeated, or the
    // value is no object.
    for (const std::string vrk : {R"({"name":"x"})", R"({"name":"x","count":"7"})",
                                  R"({"name":"x","count":7,"count":8})", R"(["x",7])", "null", "7"}) {
        const auto bad = validate_and_parse_jws<Ping>(dir.path(), ds_message(claims_with(kNow, vrk)), kNow);
        ASSERT_FALSE(bad) << vrk;
        EXPECT_EQ(bad.error(), VRKError::DsCommunicationError);
    }
}

TEST_F(DsJws, ExpiryHasSixtySecondsOfLeeway) {
    const struct {
        std::int64_t exp;
        bool accepted;
    } cases[] = {
        {kNow + 900, true}, {kNow - 59, true}, {kNow - 60, true}, {kNow - 61, false}, {kNow - 3600, false},
    };
    for (const auto& c : cases) {
        const auto text = validate_and_parse_jws_json(dir.path(), ds_message(claims_with(c.exp)), kNow);
        EXPECT_EQ(text.has_value(), c.accepted) << "exp = now " << (c.exp - kNow);
        if (!text) {
            EXPECT_EQ(text.error(), VRKError::DsCommunicationError);
        }
    }
    // Without an explicit time the clock is read.
    const std::int64_t now = jws::unix_now();
    // The margins of 900 and 3600 seconds are far beyond the leeway, so the time the test takes to
    // run cannot change the result.
    EXPECT_TRUE(validate_and_parse_jws_json(dir.path(), ds_message(claims_with(now + 900))));
    EXPECT_FALSE(validate_and_parse_jws_json(dir.path(), ds_message(claims_with(now - 3600))));
}

TEST_F(DsJws, ClaimRules) {
    const std::string vrk = R"({"name":"n","count":1})";
    // Lies 900 seconds ahead, so claims built from it are not refused for being expired.
    const std::string exp = std::to_string(kNow + 900);
    const struct {
        std::string claims;
        const char* what;
    } refused[] = {
        {R"({"iss":"ds","vrk":)" + vrk + "}", "no exp"},
        {R"({"exp":")" + exp + R"(","vrk":)" + vrk + "}", "exp as a string"},
        {R"({"exp":)" + exp + R"(.5,"vrk":)" + vrk + "}", "fractional exp"},
        {R"({"exp":)" + exp + R"(.0,"vrk":)" + vrk + "}", "exp with a fraction part"},
        {R"({"exp":-1,"vrk":)" + vrk + "}", "negative exp"},
        {R"({"exp":-0,"vrk":)" + vrk + "}", "minus zero"},
        {R"({"exp":1.7e9,"vrk":)" + vrk + "}", "exp with an exponent"},
        {R"({"exp":null,"vrk":)" + vrk + "}", "null exp"},
        {R"({"exp":18446744073709551616,"vrk":)" + vrk + "}", "exp beyond 64 bits"},
        {R"({"exp":)" + exp + R"(,"exp":)" + exp + R"(,"vrk":)" + vrk + "}", "exp twice"},
        {R"({"exp":)" + exp + "}", "no vrk"},
        {R"({"exp":)" + exp + R"(,"vrk":)" + vrk + R"(,"vrk":)" + vrk + "}", "vrk twice"},
        {R"({"exp":)" + exp + R"(,"vrk":)" + vrk + R"(,"\u0076rk":)" + vrk + "}", "vrk twice, once escaped"},
        {R"({"exp":)" + exp + R"(,"inner":{"vrk":)" + vrk + "}}", "vrk only nested"},
        {"[" + exp + "," + vrk + "]", "claims as an array"},
        {"\"claims\"", "claims as a string"},
        {"", "empty claims"},
        {R"({"exp":)" + exp + R"(,"vrk":)" + vrk + "} {}", "text after the object"},
        {R"({"exp":)" + exp + R"(,"vrk":)" + vrk, "unterminated"},
        {R"({"exp":)" + exp + R"(,"vrk":"\ud800"})", "lone surrogate"},
        {"{\"exp\":" + exp + ",\"vrk\":\"\xff\"}", "not UTF-8"},
        {"\xEF\xBB\xBF" + claims_with(kNow + 900), "byte-order mark"},
        {R"({"exp":)" + exp + R"(,"vrk":)" + std::string(200, '[') + std::string(200, ']') + "}", "nested too deep"},
    };
    for (const auto& c : refused) {
        const auto text = validate_and_parse_jws_json(dir.path(), ds_message(c.claims), kNow);
        ASSERT_FALSE(text) << c.what;
        EXPECT_EQ(text.error(), VRKError::DsCommunicationError) << c.what;
    }
}

TEST_F(DsJws, OnlyRs256SignaturesOfTheDsKeyPass) {
    const std::string claims = claims_with(kNow + 900);
    const std::string good = ds_message(claims);
    const std::string input = base64::encode_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64::encode_url(claims);
    // The text of the public key file serves as the HMAC secret. Code that let the header choose
    // the algorithm and used the key text as the secret would accept this token.
    const std::string secret = ds_key().public_pem;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
    // The MAC is binary and may contain NUL bytes, so the string is built with the length that
    // HMAC reported.
    const std::string hs256 = input + "." + base64::encode_url(std::string(reinterpret_cast<char*>(mac), mac_len));
    // Keeps the good token's header with its dot, puts in claims with a later expiry, and adds the
    // old signature from the last dot on.
    const std::string tampered = good.substr(0, good.find('.') + 1) +
                                 base64::encode_url(claims_with(kNow + 1800)) + good.substr(good.rfind('.'));

    const struct {
        std::string token;
        const char* what;
    } refused[] = {
        {ds_message(claims, other_key()), "signed by another key"},
        {ds_message(claims, device_key()), "signed by the device key"},
        {hs256, "HS256 with the PEM text as secret"},
        {base64::encode_url(R"({"alg":"none"})") + "." + base64::encode_url(claims) + ".", "alg none"},
        {ds_message(claims, ds_key(), R"({"alg":"none"})"), "alg none over a valid RS256 signature"},
        {ds_message(claims, ds_key(), R"({"alg":"RS512"})"), "RS512 named"},
        {ds_message(claims, ds_key(), R"({"typ":"JWT"})"), "no alg"},
        {ds_message(claims, ds_key(), R"({"alg":"RS256","alg":"HS256"})"), "alg twice"},
        {ds_message(claims, ds_key(), "RS256"), "header not JSON"},
        {tampered, "claims changed after signing"},
        {good.substr(0, good.rfind('.')), "two parts"},
        {good + ".x", "four parts"},
        {good + "==", "padded"},
        {good + "\n", "line end"},
        {"", "empty"},
    };
    // The unchanged token must pass first; otherwise the refusals below could have some other
    // common cause. The padded case is close to valid: a 256-byte signature takes 342 base64url
    // characters, and two equals signs would complete the last group.
    ASSERT_TRUE(validate_and_parse_jws_json(dir.path(), good, kNow));
    for (const auto& c : refused) {
        const auto text = validate_and_parse_jws_json(dir.path(), c.token, kNow);
        ASSERT_FALSE(text) << c.what;
        EXPECT_EQ(text.error(), VRKError::DsCommunicationError) << c.what;
    }
}

TEST_F(DsJws, DsKeyFileIsReadAtEveryCall) {
    const std::string message = ds_message(claims_with(kNow + 900));
    ASSERT_TRUE(validate_and_parse_jws_json(dir.path(), message, kNow));

    // Same key in the other PEM form, so the message signed earlier must still verify.
    vrk::test::write_text(dir / "vrkds.pub", vrk::test::public_pkcs1_pem(ds_key()));
    EXPECT_TRUE(validate_and_parse_jws_json(dir.path(), message, kNow)) << "PKCS#1 PEM form";

    std::string pkcs1_as_spki = vrk::test::public_pkcs1_pem(ds_key());
    // Changes the label in both the BEGIN and END lines while the body stays PKCS#1. The loop ends
    // because the new label no longer contains the 14 characters searched for.
    for (std::size_t at; (at = pkcs1_as_spki.find("RSA PUBLIC KEY")) != std::string::npos;) {
        pkcs1_as_spki.replace(at, 14, "PUBLIC KEY");
    }
    // Both the armour label and the body have to match. The key from other_key is well formed and
    // can be read, so that case fails at the signature instead.
    const std::string unusable[] = {
        "",
        "not a key",
        ds_key().private_pem,
        ds_key().public_b64,
        other_key().public_pem,
        "-----BEGIN RSA PUBLIC KEY-----\n" + ds_key().public_b64 + "\n-----END RSA PUBLIC KEY-----\n",
        pkcs1_as_spki,
    };
    for (const auto& text : unusable) {
        vrk::test::write_text(dir / "vrkds.pub", text);
        const auto result = validate_and_parse_jws_json(dir.path(), message, kNow);
        ASSERT_FALSE(result) << text.size();
        EXPECT_EQ(result.error(), VRKError::DsCommunicationError);
    }

    // A missing key file gives the same error as an unusable one, and the typed function passes it
    // on.
    std::filesystem::remove(dir / "vrkds.pub");
    const auto missing = validate_and_parse_jws<Ping>(dir.path(), message, kNow);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), VRKError::DsCommunicationError);
}

}  // namespace
}  // namespace vrk::ds
