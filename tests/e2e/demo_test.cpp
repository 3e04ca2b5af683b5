// The demo's cards (scripts/demo-scenario) against the real vrk-api: every
// read the guide (docs/api.md) offers a page developer answers a signed 200 from the demo
// scenario, the photo is a JPEG and the certificates are one chain. A read the
// scenario loses fails here, before a person trying the demo sees a 503.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "support/api_process.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBeid = "/v3/modules/beid/apps/token/readers/57a3e2e71c48cee9/";
const std::string kLuxeid = "/v3/modules/luxeid/apps/token/readers/3f1e6b2a9c0d4e57/";
const std::string kJcop = "/v3/modules/jcop3/apps/token/readers/9b2c7d4e1f0a3b68/";

// The scenario scripts/demo-scenario writes, made once for the suite.
json demo_scenario() {
    static const json scenario = [] {
        static vrk::test::TempDir folder;
        const std::string command = std::string("python3 '") + VRK_SOURCE_DIR + "/scripts/demo-scenario' '" +
                                    folder.path().string() + "'";
        if (std::system(command.c_str()) != 0) return json();
        return json::parse(vrk::test::read_text(folder.path() / "scenario.json"));
    }();
    return scenario;
}

std::string bytes_of(const json& base64_text) {
    return vrk::base64::decode(base64_text.get<std::string>()).value_or("");
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr certificate_of(const json& base64_text) {
    const std::string der = bytes_of(base64_text);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free};
}

class DemoCards : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        ASSERT_FALSE(demo_scenario().is_null()) << "scripts/demo-scenario failed";
        start({.scenario = demo_scenario()});
    }
    static std::string enc(const std::string& text) {
        const auto key = vrk::test::key_from_public_b64(api().device_public_key());
        return vrk::test::encrypt_b64(key, text);
    }
};

TEST_F(DemoCards, EveryBelgianEidReadAnswers) {
    const char* tails[] = {"address",     "picture",          "biometric",           "all-data",
                           "root-cert",   "authentication-cert", "encryption-cert", "nonrepudiation-cert",
                           "intermediate-certs", "cert-list", "info",               "version",
                           "supported-algorithms"};
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        const auto data = data_of(get(kBeid + tail));
        EXPECT_FALSE(data.is_null());
    }
    EXPECT_EQ(data_of(get(kBeid + "biometric"))["name"], "Specimen");
}

TEST_F(DemoCards, ThePictureIsAJpeg) {
    const auto data = data_of(get(kBeid + "picture"));
    const std::string jpeg = bytes_of(data["picture"]);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

// The identity names the photo by its SHA-384, as a card of this generation does,
// so a page that checks the photo against the identity sees them agree.
TEST_F(DemoCards, ThePictureHashIsThePhotosHash) {
    const std::string jpeg = bytes_of(data_of(get(kBeid + "picture"))["picture"]);
    std::string digest(SHA384_DIGEST_LENGTH, '\0');
    SHA384(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    EXPECT_EQ(bytes_of(data_of(get(kBeid + "biometric"))["pictureHash"]), digest);
}

// A CAN the device key does not decrypt reaches the card as no secret, and the
// demo card refuses it as a real card does, so a page's encryption mistake shows.
TEST_F(DemoCards, ALuxembourgReadWithoutADecryptableSecretIsRefused) {
    for (const std::string tail : {"biometric", "picture", "authentication-cert"}) {
        SCOPED_TRACE(tail);
        const vrk::test::RequestOptions plain{.headers = {{"X-Pace-Can", "123456"}}};
        const auto error = error_of(get(kLuxeid + tail, plain));
        EXPECT_EQ(error, (vrk::test::ApiError{500, 113029}));
        EXPECT_EQ(error.description, "Parameter Error");
        const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
        EXPECT_FALSE(data_of(get(kLuxeid + tail, can)).is_null());
    }
}

TEST_F(DemoCards, TheCertificatesAreOneChain) {
    const auto certs = data_of(get(kBeid + "cert-list"));
    const auto first = [&](const char* kind) { return certificate_of(certs[kind]["certificates"][0]["certificate"]); };
    const auto root = first("rootCertificate");
    const auto citizen = first("intermediateCertificates");
    const auto auth = first("authenticationCertificate");
    const auto nonrep = first("nonRepudiationCertificate");
    ASSERT_TRUE(root && citizen && auth && nonrep) << certs.dump();
    EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(root.get(), citizen.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(citizen.get(), auth.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(citizen.get(), nonrep.get()), X509_V_OK);
}

TEST_F(DemoCards, PinAndSigningAnswer) {
    EXPECT_EQ(data_of(post(kBeid + "verify-pin", {{"pin", enc("1234")}})), (json{{"verified", true}}));
    const auto signature = data_of(post(kBeid + "sign", {{"algorithm", "sha256"},
                                                         {"data", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
                                                         {"pin", enc("1234")}}));
    EXPECT_EQ(bytes_of(signature["data"]).size(), 256u);
}

// Each demo card has one PIN: another is refused with the card's tries left,
// signing counts on the same card, the right PIN gives the tries back and
// signs, and the third wrong PIN in a row blocks the card, the right PIN too.
TEST_F(DemoCards, AWrongPinIsRefusedWithTheTriesLeftAndTheThirdBlocksTheCard) {
    using namespace vrk::test::api_errors;
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    const std::string digest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const struct {
        std::string reader, algorithm;
        vrk::test::RequestOptions options;
    } cards[] = {{kBeid, "sha2_256", {}}, {kLuxeid, "sha256", can}, {kJcop, "sha256", {}}};
    const vrk::test::ApiError kTwoLeft{400, 208072};
    for (const auto& card : cards) {
        SCOPED_TRACE(card.reader);
        set_scenario(demo_scenario());  // every card with its tries full
        const auto verify = [&](const std::string& pin) {
            return post(card.reader + "verify-pin", {{"pin", enc(pin)}}, card.options);
        };
        const auto sign = [&](const std::string& pin) {
            return post(card.reader + "sign", {{"algorithm", card.algorithm}, {"data", digest}, {"pin", enc(pin)}},
                        card.options);
        };
        const auto two_left = error_of(verify("0000"));
        EXPECT_EQ(two_left, kTwoLeft);
        EXPECT_EQ(two_left.description, "Invalid PIN - 2 retries remain");
        EXPECT_EQ(error_of(sign("9999")), kInvalidPin1);
        EXPECT_EQ(bytes_of(data_of(sign("1234"))["data"]).size(), 256u);
        EXPECT_EQ(error_of(verify("0000")), kTwoLeft);
        EXPECT_EQ(data_of(verify("1234")), (json{{"verified", true}}));
        EXPECT_EQ(error_of(verify("0000")), kTwoLeft);
        EXPECT_EQ(error_of(verify("1111")), kInvalidPin1);
        EXPECT_EQ(error_of(verify("2222")), kPinBlocked);
        EXPECT_EQ(error_of(verify("1234")), kPinBlocked);
        EXPECT_EQ(error_of(sign("1234")), kPinBlocked);
    }
}

// A PIN route's `timeout` is 10 to 300 seconds, as the guide says: another
// value is refused before the card is asked.
TEST_F(DemoCards, APinTimeoutOutsideTenToThreeHundredIsRefusedBeforeTheCard) {
    const struct {
        int timeout;
        bool refused;
    } cases[] = {{9, true}, {10, false}, {300, false}, {301, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        api().mark_journal();
        const auto answer = post(kBeid + "verify-pin", {{"pin", enc("1234")}, {"timeout", c.timeout}});
        const auto calls = journal("/beidv18.G_BeidV18_Service/verifyPin");
        if (c.refused) {
            EXPECT_EQ(error_of(answer), (vrk::test::ApiError{400, 106997}));
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(data_of(answer), (json{{"verified", true}}));
            EXPECT_EQ(calls.size(), 1u);
        }
    }
}

// vrk-api does not judge a remote-loading `sessionId`: a session never opened
// reaches the card-access service with the call, which answers it.
TEST_F(DemoCards, ARemoteLoadingSessionIdReachesTheCardUnchecked) {
    const auto answer = post("/v3/modules/remoteloading/apps/hsm/readers/57a3e2e71c48cee9/card-present",
                             {{"sessionId", "never-opened"}});
    EXPECT_EQ(error_of(answer), (vrk::test::ApiError{503, 111}));  // the demo has no remote-loading data
    const auto calls = journal("/remoteloading.G_RemoteLoading_Service/cardPresent");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["session_id"], "never-opened");
}

// The demo cards sign with the keys of their signing certificates, so a page can
// check its signature code against them; a digest of no SHA length cannot be signed.
TEST_F(DemoCards, ASignatureVerifiesWithTheSigningCertificate) {
    const std::string document = "demo document";
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(document.data()), document.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    const struct {
        std::string reader, algorithm;
        vrk::test::RequestOptions options;
    } cards[] = {{kBeid, "sha2_256", {}}, {kLuxeid, "sha256", can}, {kJcop, "sha256", {}}};
    for (const auto& card : cards) {
        SCOPED_TRACE(card.reader);
        const auto certificate =
            certificate_of(data_of(get(card.reader + "nonrepudiation-cert", card.options))["certificates"][0]["certificate"]);
        ASSERT_TRUE(certificate);
        const json body = {{"algorithm", card.algorithm}, {"data", vrk::base64::encode(digest)}, {"pin", enc("1234")}};
        const std::string signature = bytes_of(data_of(post(card.reader + "sign", body, card.options))["data"]);

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(certificate.get())), 1);
        EXPECT_EQ(EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(document.data()), document.size()),
                  1);
    }
    // On a card of generation 1.8, "sha256" names SHA3-256: the SHA-256 digest
    // signed under that name does not verify as SHA-256, as the guide warns.
    const json sha3 = {{"algorithm", "sha256"}, {"data", vrk::base64::encode(digest)}, {"pin", enc("1234")}};
    const std::string misnamed = bytes_of(data_of(post(kBeid + "sign", sha3))["data"]);
    const auto beid_certificate =
        certificate_of(data_of(get(kBeid + "nonrepudiation-cert"))["certificates"][0]["certificate"]);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(beid_certificate.get())), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(misnamed.data()), misnamed.size(),
                               reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              0);

    const json odd = {{"algorithm", "sha2_256"}, {"data", vrk::base64::encode(std::string(31, 'x'))}, {"pin", enc("1234")}};
    EXPECT_EQ(error_of(post(kBeid + "sign", odd)), (vrk::test::ApiError{503, 111}));
}

// sign_raw digests with SHA-2 whatever the name's family; a 1.8 card takes
// every name but the "sha2_" ones as SHA-3. So only those give a signature
// that verifies, as the guide says; "sha384" and "sha3_384" verify neither as
// SHA-384 nor as SHA3-384.
TEST_F(DemoCards, SignRawOnA18CardVerifiesOnlyUnderTheSha2Names) {
    const std::string guide = std::regex_replace(vrk::test::read_text(fs::path(VRK_SOURCE_DIR) / "docs" / "api.md"),
                                                 std::regex("\\s+"), " ");
    EXPECT_NE(guide.find("`sign_raw` with \"sha384\" or \"sha3_384\" answers a signature that verifies neither as "
                         "SHA-384 nor as SHA3-384"),
              std::string::npos);
    const std::string document = "demo document, signed raw";
    const auto certificate = certificate_of(data_of(get(kBeid + "nonrepudiation-cert"))["certificates"][0]["certificate"]);
    ASSERT_TRUE(certificate);
    const auto verifies_as = [&](const EVP_MD* hash, const std::string& signature) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EXPECT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, hash, nullptr, X509_get0_pubkey(certificate.get())), 1);
        return EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(document.data()), document.size()) == 1;
    };
    const struct {
        const char* algorithm;
        const EVP_MD* verifies;  // null: under none of the hashes tried
    } cases[] = {
        {"sha2_256", EVP_sha256()}, {"sha2_384", EVP_sha384()}, {"sha2_512", EVP_sha512()},
        {"sha256", nullptr},        {"sha384", nullptr},        {"sha3_384", nullptr},
        {"sha3_512", nullptr},
    };
    const EVP_MD* tried[] = {EVP_sha256(), EVP_sha384(), EVP_sha512(), EVP_sha3_256(), EVP_sha3_384(), EVP_sha3_512()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const json body = {{"algorithm", c.algorithm}, {"data", vrk::base64::encode(document)}, {"pin", enc("1234")}};
        const auto answer = post(kBeid + "sign_raw", body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const std::string signature = bytes_of(data_of(answer)["data"]);
        for (const EVP_MD* hash : tried) EXPECT_EQ(verifies_as(hash, signature), hash == c.verifies) << EVP_MD_get0_name(hash);
    }
}

TEST_F(DemoCards, TheOtherCardsAnswer) {
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    EXPECT_EQ(data_of(get(kLuxeid + "biometric", can))["name"], "Specimen");
    EXPECT_FALSE(data_of(get(kLuxeid + "picture", can)).is_null());
    const auto token_certs = data_of(get(kJcop + "cert-list"));
    EXPECT_TRUE(token_certs.contains("authenticationCertificate")) << token_certs.dump();
    const auto readers = data_of(get("/v3/readers"));
    ASSERT_EQ(readers.size(), 4u);
}

// The guide's answer examples against the demo's answers. An example is JSON
// in which "<...>" stands for any string (base64 when it says so: a JPEG, DER),
// {...} for any object and a bare "key" in an object for a member of any value;
// members are compared in the order of the answer.
class Example {
public:
    explicit Example(std::string_view text) : text_(text) {}

    // Empty when `value` is as the example says; else where it is not.
    std::string mismatch(const nlohmann::ordered_json& value) {
        std::string where;
        if (!match(value, where)) return where.empty() ? "mismatch" : where;
        skip_spaces();
        return at_ == text_.size() ? "" : "text after the example at " + std::to_string(at_);
    }

private:
    using Json = nlohmann::ordered_json;

    void skip_spaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    bool take(std::string_view token) {
        skip_spaces();
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }
    std::string string_literal() {
        skip_spaces();
        if (at_ >= text_.size() || text_[at_] != '"') return {};
        const auto end = text_.find('"', at_ + 1);
        if (end == std::string_view::npos) return {};
        const std::string quoted(text_.substr(at_, end + 1 - at_));
        at_ = end + 1;
        return quoted;
    }
    static bool fail(std::string& where, std::string what, const Json& value) {
        where = std::move(what) + ", the answer has " + value.dump().substr(0, 200);
        return false;
    }

    bool match(const Json& value, std::string& where) {
        if (take("{...}")) return value.is_object() || fail(where, "not an object", value);
        if (take("{")) return match_object(value, where);
        if (take("[")) {
            if (!value.is_array()) return fail(where, "not an array", value);
            std::size_t count = 0;
            if (!take("]")) {
                do {
                    if (count >= value.size()) return fail(where, "fewer elements", value);
                    if (!match(value[count++], where)) return false;
                } while (take(","));
                if (!take("]")) return fail(where, "no ] in the example", value);
            }
            return count == value.size() || fail(where, "more elements", value);
        }
        skip_spaces();
        if (at_ < text_.size() && text_[at_] == '"') {
            const std::string quoted = string_literal();
            if (quoted.starts_with("\"<") && quoted.ends_with(">\"")) return placeholder(quoted, value, where);
            const Json expected = Json::parse(quoted, nullptr, false);
            return (!expected.is_discarded() && value == expected) || fail(where, "not " + quoted, value);
        }
        const auto end = std::min(text_.find_first_of(",]}", at_), text_.size());
        const std::string literal(text_.substr(at_, end - at_));
        at_ = end;
        const Json expected = Json::parse(literal, nullptr, false);
        return (!expected.is_discarded() && value == expected) || fail(where, "not " + literal, value);
    }

    bool match_object(const Json& value, std::string& where) {
        if (!value.is_object()) return fail(where, "not an object", value);
        auto member = value.begin();
        if (take("}")) return value.empty() || fail(where, "members where {} is", value);
        do {
            const Json name = Json::parse(string_literal(), nullptr, false);
            if (!name.is_string()) return fail(where, "no key in the example at " + std::to_string(at_), value);
            const std::string key = name.get<std::string>();
            if (member == value.end()) return fail(where, "no member \"" + key + "\"", value);
            if (member.key() != key) return fail(where, "\"" + member.key() + "\" where \"" + key + "\" is", value);
            if (take(":") && !match(member.value(), where)) {
                where = "\"" + key + "\": " + where;
                return false;
            }
            ++member;
        } while (take(","));
        if (!take("}")) return fail(where, "no } in the example", value);
        return member == value.end() || fail(where, "more members, \"" + member.key() + "\"", value);
    }

    static bool placeholder(const std::string& quoted, const Json& value, std::string& where) {
        if (!value.is_string()) return fail(where, "not a string for " + quoted, value);
        if (quoted.find("base64") == std::string::npos) return true;
        const auto bytes = vrk::base64::decode(value.get<std::string>());
        if (!bytes || bytes->empty()) return fail(where, "no base64 for " + quoted, value);
        if (quoted.find("JPEG") != std::string::npos && !bytes->starts_with("\xFF\xD8\xFF"))
            return fail(where, "no JPEG for " + quoted, value);
        if (quoted.find("DER") != std::string::npos && !bytes->starts_with("\x30"))
            return fail(where, "no DER for " + quoted, value);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

const std::string& guide() {
    static const std::string text = vrk::test::read_text(fs::path(VRK_SOURCE_DIR) / "docs" / "api.md");
    return text;
}

// docs/api.md's paragraph that holds `heading`, with the table right after it
// if there is one (markdown escapes of "|" undone).
std::string guide_part(const std::string& heading) {
    const auto start = guide().find(heading);
    if (start == std::string::npos) return {};
    auto end = guide().find("\n\n", start);
    if (end != std::string::npos && guide().compare(end + 2, 1, "|") == 0) end = guide().find("\n\n", end + 2);
    return std::regex_replace(guide().substr(start, end - start), std::regex(R"(\\\|)"), "|");
}

std::string first_code_after(const std::string& text, const std::string& words) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(words + R"(\s+`([^`]+)`)"))) return {};
    return found[1];
}

nlohmann::ordered_json ordered_data(const vrk::test::HttpAnswer& answer) {
    const auto body = nlohmann::ordered_json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("data") ? body["data"] : nlohmann::ordered_json();
}

// The module prefix of a reader path: ".../apps/token/" of
// ".../apps/token/readers/<id>/".
std::string module_path(const std::string& reader_path) {
    return reader_path.substr(0, reader_path.find("readers/"));
}

// Every row of the guide's answer tables (Belgian eID, Luxembourg eID, JCOP
// token) and the Luxembourg and token examples are what the demo cards answer.
// A row names its read: "<part>" is a GET of the reader's part ("[...]" and
// anything after a blank dropped), "POST <part> with {...}" a POST with the
// body below, and "reset-bulk-pin" the module's own route.
TEST_F(DemoCards, TheGuideAnswerExamplesAreTheAnswers) {
    const std::string pin = enc("1234");
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    const std::string digest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const std::map<std::string, json> bodies = {
        {"verify-pin", {{"pin", pin}}},
        {"pin-counter", json::object()},
        {"sign", {{"algorithm", "sha2_256"}, {"data", digest}, {"pin", pin}}},
        {"sign_raw", {{"algorithm", "sha2_256"}, {"data", "aGVsbG8="}, {"pin", pin}}},
        {"authenticate", {{"algorithm", "sha2_256"}, {"data", digest}, {"pin", pin}}},
    };
    const auto ask = [&](const std::string& read, const std::string& reader, const vrk::test::RequestOptions& options) {
        static const std::regex kRead(R"(^(POST )?([a-z_-]+))");
        std::smatch name;
        if (!std::regex_search(read, name, kRead)) return vrk::test::HttpAnswer{};
        const std::string part = name[2];
        if (name[1].matched) return post(reader + part, bodies.at(part), options);
        return get((part == "reset-bulk-pin" ? module_path(reader) : reader) + part, options);
    };

    const struct {
        std::string heading, reader;
        vrk::test::RequestOptions options;
        int rows;  // at least
    } tables[] = {
        {"**The Belgian eID answers**", kBeid, {}, 18},
        {"**The Luxembourg eID answers**", kLuxeid, can, 12},
        {"**The JCOP token answers**", kJcop, {}, 11},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.heading);
        std::istringstream lines(guide_part(table.heading));
        static const std::regex kRow(R"(^\| `([^`]+)`.*? \| `([^`]+)`)");
        int rows = 0;
        for (std::string line; std::getline(lines, line);) {
            std::smatch row;
            if (!std::regex_search(line, row, kRow)) continue;
            ++rows;
            const std::string read = row[1];
            SCOPED_TRACE(read);
            const auto answer = ask(read, table.reader, table.options);
            ASSERT_FALSE(data_of(answer).is_null());
            EXPECT_EQ(Example(row[2].str()).mismatch(ordered_data(answer)), "") << row[2];
        }
        EXPECT_GE(rows, table.rows) << "the table lost rows";
    }

    const struct {
        std::string part, words, path;
        vrk::test::RequestOptions options;
    } examples[] = {
        {"**The Luxembourg eID**", "`biometric` answers", kLuxeid + "biometric", can},
        {"**The Luxembourg eID**", "`picture` is", kLuxeid + "picture", can},
        {"**The Belgian eID answers**", "address` gives", kBeid + "all-data?filter=address", {}},
        {"**Tokens**", "the demo JCOP token answers", kJcop + "authentication-cert", {}},
        {"**Tokens**", "`sign` answers", kBeid + "sign", {}},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.words);
        const std::string text = first_code_after(guide_part(example.part), example.words);
        ASSERT_FALSE(text.empty()) << "no example after " << example.words;
        const auto answer = example.path.ends_with("sign") ? ask("POST sign", kBeid, {}) : get(example.path, example.options);
        ASSERT_FALSE(data_of(answer).is_null());
        EXPECT_EQ(Example(text).mismatch(ordered_data(answer)), "") << text;
    }
}

// The reader list as the guide describes it: a reader without card has no
// "card", a card of unknown ATR an empty description and no modules; one
// reader alone never has modules and its description is empty.
TEST_F(DemoCards, TheReadersAreAsTheGuideSays) {
    const auto readers = data_of(get("/v3/readers"));
    ASSERT_EQ(readers.size(), 4u);
    std::map<std::string, json> by_id;
    for (const auto& reader : readers) by_id[reader["id"].get<std::string>()] = reader;
    EXPECT_EQ(by_id["57a3e2e71c48cee9"]["card"]["modules"], json::array({"beid"}));
    EXPECT_EQ(by_id["57a3e2e71c48cee9"]["card"]["description"].size(), 1u);
    EXPECT_FALSE(by_id["c8d31f8ed44d3b6f"].contains("card"));
    EXPECT_EQ(by_id["9b2c7d4e1f0a3b68"]["card"]["description"], json::array());
    EXPECT_FALSE(by_id["9b2c7d4e1f0a3b68"]["card"].contains("modules"));

    const auto one = data_of(get("/v3/readers/57a3e2e71c48cee9"));
    EXPECT_EQ(one["card"], (json{{"atr", by_id["57a3e2e71c48cee9"]["card"]["atr"]}, {"description", json::array()}}));
    EXPECT_FALSE(data_of(get("/v3/readers/c8d31f8ed44d3b6f")).contains("card"));
    const auto unknown = error_of(get("/v3/readers/0000000000000000"));
    EXPECT_EQ(unknown, (vrk::test::ApiError{404, 701121}));
    EXPECT_EQ(unknown.description, "Reader not found");
}

// The guide's PACE error, quoted with its status, code and description.
TEST_F(DemoCards, TheGuidePaceErrorIsTheAnswer) {
    std::smatch quoted;
    const std::string part = guide_part("**The Luxembourg eID**");
    ASSERT_TRUE(std::regex_search(part, quoted, std::regex(R"~(answers\s+(\d+) (\d+) "([^"]+)")~")));
    const auto error = error_of(get(kLuxeid + "biometric"));
    EXPECT_EQ(error, (vrk::test::ApiError{std::stol(quoted[1]), std::stoll(quoted[2])}));
    EXPECT_EQ(error.description, std::regex_replace(quoted[3].str(), std::regex(R"(\s+)"), " "));
}

// The guide's two causes of 501 112233 (no PIN, a PIN that does not decrypt)
// and its way out (`osDialog` false: 400 106997), on the demo's Belgian card.
TEST_F(DemoCards, APinThatDoesNotDecryptIsNoPin) {
    const json sign = {{"algorithm", "sha2_256"}, {"data", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}};
    for (const json& pin : {json(), json("1234")}) {
        SCOPED_TRACE(pin.dump());
        json body = sign;
        if (!pin.is_null()) body["pin"] = pin;
        const auto dialog = error_of(post(kBeid + "sign", body));
        EXPECT_EQ(dialog, (vrk::test::ApiError{501, 112233}));
        EXPECT_EQ(dialog.description, "Dialog not implemented");
        body["osDialog"] = false;
        EXPECT_EQ(error_of(post(kBeid + "sign", body)), (vrk::test::ApiError{400, 106997}));
    }
}

// The guide's demo routes without demo data answer 503 111 with the service up.
TEST_F(DemoCards, TheGuideRoutesWithoutDemoDataAnswer503) {
    std::smatch said;
    ASSERT_TRUE(std::regex_search(guide(), said,
                                  std::regex(R"(The demo card has no data for `([^`]+)` and `([^`]+)`: it answers them\s+(\d+) (\d+))")));
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    for (const std::string& route : {said[1].str(), said[2].str()}) {
        SCOPED_TRACE(route);
        const auto error = error_of(post(kLuxeid + route, {{"pin", enc("1234")}, {"newPin", enc("5678")}, {"puk", enc("1234")}}, can));
        EXPECT_EQ(error, (vrk::test::ApiError{std::stol(said[3]), std::stoll(said[4])}));
    }
    // The card-access service is up: the card answers a read.
    EXPECT_FALSE(data_of(get(kLuxeid + "biometric", can)).is_null());
}

// The guide's file-exchange rules on paths and its file information: paths are
// arrays of components, `initPath` absolute; a text where an array belongs is
// no JSON of the route, a missing `initPath` no type; the record of a file
// names its members in order and its time as "DD/MM/YYYY HH:MM:SS".
TEST_F(DemoCards, FileExchangePathsAreArraysAndFileInformationIsAsTheGuideSays) {
    const std::string route = "/v3/modules/fileexchange/apps/file/";
    vrk::test::TempDir folder;
    vrk::test::write_text(folder.path() / "report.txt", "12345");
    std::vector<std::string> init_path{"/"};
    for (const auto& part : fs::canonical(folder.path()).relative_path()) init_path.push_back(part.string());

    const auto text = error_of(post(route + "create-type", {{"entity", "e"}, {"type", "t"},
                                                            {"initPath", fs::canonical(folder.path()).string()}}));
    EXPECT_EQ(text, (vrk::test::ApiError{400, 106997}));
    EXPECT_EQ(text.description, "Invalid JSON Body");
    EXPECT_EQ(error_of(post(route + "create-type", {{"entity", "e"}, {"type", "t"}})), (vrk::test::ApiError{400, 513124}));

    const auto created = data_of(post(route + "create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", init_path}}));
    EXPECT_EQ(created["absPath"], fs::canonical(folder.path()).string()) << created.dump();
    const auto info = ordered_data(post(route + "get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "report.txt"}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "relPath", "size", "lastModificationTime", "isDir", "access",
                                              "entity", "type"}))
        << info.dump();
    EXPECT_EQ(info["name"], "report.txt");
    EXPECT_EQ(info["relPath"], nlohmann::ordered_json::array());
    EXPECT_EQ(info["size"], 5);
    EXPECT_TRUE(std::regex_match(info["lastModificationTime"].get<std::string>(),
                                 std::regex(R"([0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9])")))
        << info.dump();
    EXPECT_EQ(info["isDir"], false);
}

}  // namespace
