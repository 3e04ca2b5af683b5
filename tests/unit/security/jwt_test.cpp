/*
 * Checks the validation of bearer tokens: a token signed with RS256 by the DS key yields its sub,
 * iss and exp claims, and the refused ones give JwtParsingError. The DS public key does not come
 * from a parameter but from a process-wide setting, which the fixture fills before a test and some
 * tests replace before they validate. Tokens are built by helpers that accept any claims and
 * header text, so malformed content can still carry a correct signature. A fixed time is passed in
 * except where the default clock is under test.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "security/jws_core.hpp"
#include "security/jwt.hpp"
#include "support/test_key.hpp"

namespace vrk::security {
namespace {

using vrk::test::TestKey;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kRs256Header = R"({"alg":"RS256","typ":"JWT"})";

// Made once on first use and then shared, so the key that the fixture publishes matches the one
// that signs tokens later.
const TestKey& ds_key() {
    static const TestKey key = vrk::test::make_test_key();
    return key;
}
const TestKey& other_key() {
    static const TestKey key = vrk::test::make_test_key();
    return key;
}

std::string signed_token(const TestKey& key, const std::string& claims, const std::string& header = kRs256Header) {
    auto token = jws::sign_compact(*key.pkey, header, claims);
    // Throws because a helper that returns a value cannot use GoogleTest's ASSERT macros.
    if (!token) throw std::runtime_error("test token: signing failed");
    return *token;
}

std::string claims_with_exp(std::int64_t exp) {
    return R"({"sub":"user-1","iss":"ds","exp":)" + std::to_string(exp) + "}";
}

// An HS256 token whose HMAC secret is `secret`.
std::string hs256_token(const std::string& claims, const std::string& secret) {
    const std::string input = base64::encode_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64::encode_url(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The HMAC covers the encoded header and claims joined by a dot, so apart from its algorithm
    // this is a well-formed token.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + base64::encode_url(std::string(reinterpret_cast<char*>(mac), len));
}

class BearerJwt : public ::testing::Test {
protected:
    // Runs before each test, since several tests put other key text into the same setting.
    void SetUp() override { commons::utils::set_ds_pub_key(ds_key().public_pem); }
    // The setting outlives the fixture object, so the test key is taken out again for whatever
    // runs next in the process.
    void TearDown() override { commons::utils::set_ds_pub_key(""); }
};

TEST_F(BearerJwt, ValidTokenGivesItsClaimsUnchanged) {
    // Both PEM forms of the DS key are read.
    for (const std::string& pem : {ds_key().public_pem, vrk::test::public_pkcs1_pem(ds_key())}) {
        // Replaces the key set by SetUp and shows that validation uses the text that is current at
        // the time of the call.
        commons::utils::set_ds_pub_key(pem);
        // The escaped quotes must come back as plain quotes, so sub is decoded and not copied from
        // the JSON source. The iat and extra claims are accepted but have no place in the result.
        const std::string token = signed_token(
            ds_key(), R"({"sub":"Ünïcode \"sub\"","iss":"https://ds.example/","exp":)" + std::to_string(kNow + 3600) +
                          R"(,"iat":1,"extra":{"nested":[1,2]}})");
        const auto claims = validate_and_parse_jwt(token, kNow);
        ASSERT_TRUE(claims) << pem.substr(0, 30);
        EXPECT_EQ(*claims, (DsAuthClaims{"Ünïcode \"sub\"", "https://ds.example/",
                                         static_cast<std::uint64_t>(kNow + 3600)}));
    }
}

TEST_F(BearerJwt, UsesTheCurrentTimeByDefault) {
    // One hour either side is well beyond the 60-second leeway, so a slow test run does not
    // matter.
    const std::int64_t now = jws::unix_now();
    EXPECT_TRUE(validate_and_parse_jwt(signed_token(ds_key(), claims_with_exp(now + 3600))));
    EXPECT_FALSE(validate_and_parse_jwt(signed_token(ds_key(), claims_with_exp(now - 3600))));
}

TEST_F(BearerJwt, ExpiryHasSixtySecondsOfLeeway) {
    const struct {
        std::int64_t exp;
        bool accepted;
    } cases[] = {
        {kNow + 3600, true}, {kNow, true}, {kNow - 59, true}, {kNow - 60, true}, {kNow - 61, false}, {0, false},
    };
    for (const auto& c : cases) {
        const auto result = validate_and_parse_jwt(signed_token(ds_key(), claims_with_exp(c.exp)), kNow);
        EXPECT_EQ(result.has_value(), c.accepted) << "exp = now " << (c.exp - kNow);
        if (!result) {
            EXPECT_EQ(result.error(), VRKError::JwtParsingError);
        }
    }
}

TEST_F(BearerJwt, PayloadRules) {
    const std::string exp = std::to_string(kNow + 3600);
    // A repeated claim matters only if it is read: aud may occur twice, but exp or sub may not,
    // even with equal values. The first case shows that nbf and aud are not enforced. The unsigned
    // 64-bit limit is passed by 18446744073709551616, which is 2 to the power 64.
    const struct {
        std::string claims;
        bool accepted;
        const char* what;
    } cases[] = {
        {R"({"sub":"s","iss":"i","exp":)" + exp + R"(,"nbf":)" + std::to_string(kNow + 86400) +
             R"(,"aud":["anyone",7]})",
         true, "nbf in the future and any aud"},
        {R"({"sub":"s","iss":"i","exp":)" + exp + R"(,"aud":"x","aud":"y"})", true, "unread claim twice"},
        {R"({"sub":"s","iss":"i"})", false, "no exp"},
        {R"({"iss":"i","exp":)" + exp + "}", false, "no sub"},
        {R"({"sub":"s","exp":)" + exp + "}", false, "no iss"},
        {R"({"sub":"s","iss":"i","exp":)" + exp + ".5}", false, "fractional exp"},
        {R"({"sub":"s","iss":"i","exp":-1})", false, "negative exp"},
        {R"({"sub":"s","iss":"i","exp":")" + exp + "\"}", false, "exp as a string of digits"},
        {R"({"sub":"s","iss":"i","exp":1.7e12})", false, "exp with an exponent"},
        {R"({"sub":"s","iss":"i","exp":null})", false, "null exp"},
        {R"({"sub":"s","iss":"i","exp":18446744073709551616})", false, "exp beyond 64 bits"},
        {R"({"sub":"s","iss":"i","exp":)" + exp + R"(,"exp":)" + exp + "}", false, "exp twice"},
        {R"({"sub":"s","sub":"t","iss":"i","exp":)" + exp + "}", false, "sub twice"},
        {R"({"sub":7,"iss":"i","exp":)" + exp + "}", false, "sub not a text"},
        {R"(["s","i",)" + exp + "]", false, "claims as an array"},
        {"\"s\"", false, "claims as a string"},
        {R"({"sub":"s","iss":"i","exp":)" + exp + "", false, "unterminated object"},
        {R"({"sub":"s","iss":"i","exp":)" + exp + "} x", false, "text after the object"},
        {"", false, "empty claims"},
    };
    for (const auto& c : cases) {
        const auto result = validate_and_parse_jwt(signed_token(ds_key(), c.claims), kNow);
        EXPECT_EQ(result.has_value(), c.accepted) << c.what;
        if (!result) {
            // The reason for a refusal is not visible in the error, so the description is needed
            // to tell the cases apart.
            EXPECT_EQ(result.error(), VRKError::JwtParsingError) << c.what;
        }
    }
}

TEST_F(BearerJwt, OnlyRs256SignaturesOfTheDsKeyPass) {
    const std::string claims = claims_with_exp(kNow + 3600);
    const std::string good = signed_token(ds_key(), claims);
    const std::string none_header = base64::encode_url(R"({"alg":"none","typ":"JWT"})");
    const std::string body = base64::encode_url(claims);
    // Another payload under the good token's header and signature.
    const std::string tampered = good.substr(0, good.find('.') + 1) +
                                 base64::encode_url(claims_with_exp(kNow + 7200)) + good.substr(good.rfind('.'));

    // The comparison with RS256 is exact, so lower case fails, and alg given twice fails even with
    // the same value. A trailing dot adds an empty fourth part, while ".." has the right number of
    // parts but nothing in them. The scheme word is not stripped here, so callers must pass the
    // bare token.
    const struct {
        std::string token;
        const char* what;
    } refused[] = {
        {hs256_token(claims, ds_key().public_pem), "HS256 with the PEM text as secret"},
        {hs256_token(claims, "secret"), "HS256"},
        {none_header + "." + body + ".", "alg none, no signature"},
        {signed_token(ds_key(), claims, R"({"alg":"none"})"), "alg none over a valid RS256 signature"},
        {signed_token(ds_key(), claims, R"({"alg":"RS512","typ":"JWT"})"), "RS512 named"},
        {signed_token(ds_key(), claims, R"({"alg":"rs256"})"), "alg in lower case"},
        {signed_token(ds_key(), claims, R"({"typ":"JWT"})"), "no alg"},
        {signed_token(ds_key(), claims, R"({"alg":"RS256","alg":"RS256"})"), "alg twice"},
        {signed_token(ds_key(), claims, R"(["RS256"])"), "header as an array"},
        {signed_token(other_key(), claims), "another RSA key"},
        {tampered, "payload changed after signing"},
        {good.substr(0, good.rfind('.')), "two parts"},
        {good + ".", "four parts"},
        {good + "=", "padded signature"},
        {"Bearer " + good, "with the scheme word"},
        {"", "empty"},
        {"..", "three empty parts"},
    };
    // Shows that the key and time are right, so the refusals that follow are due to the tokens
    // themselves.
    ASSERT_TRUE(validate_and_parse_jwt(good, kNow));
    for (const auto& c : refused) {
        const auto result = validate_and_parse_jwt(c.token, kNow);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), VRKError::JwtParsingError) << c.what;
    }
}

TEST_F(BearerJwt, UnusableDsKeyRefusesEveryToken) {
    // The token is valid for the key from SetUp, so the refusals below come from the replaced key
    // text.
    const std::string token = signed_token(ds_key(), claims_with_exp(kNow + 3600));
    const std::string spki = ds_key().public_pem;
    const std::string keys[] = {
        "",
        "not a key",
        spki.substr(0, spki.size() / 2),                   // cut short
        ds_key().private_pem,                              // a private key is no public key
        ds_key().public_b64,                               // DER in base64 without armour
        "-----BEGIN CERTIFICATE-----\n" + ds_key().public_b64 + "\n-----END CERTIFICATE-----\n",
    };
    for (const auto& key : keys) {
        commons::utils::set_ds_pub_key(key);
        const auto result = validate_and_parse_jwt(token, kNow);
        // Prints only the length, which identifies the case without putting key text into the test
        // output.
        ASSERT_FALSE(result) << key.size();
        EXPECT_EQ(result.error(), VRKError::JwtParsingError);
    }
}

TEST_F(BearerJwt, NonRsaDsKeyIsRefused) {
    // The unique_ptr owns the key and frees it with EVP_PKEY_free, also when an assertion ends the
    // test early.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(ec);
    // The elliptic-curve key is written as a regular public key PEM, so its text is well formed
    // and only the key type is unsuitable for RS256.
    const std::string ec_pem =
        vrk::test::detail::pem_text([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, ec.get()); });
    commons::utils::set_ds_pub_key(ec_pem);
    const auto result = validate_and_parse_jwt(signed_token(ds_key(), claims_with_exp(kNow + 3600)), kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), VRKError::JwtParsingError);
}

}  // namespace
}  // namespace vrk::security
