/*
 * Checks the success envelope put around a result: the data is written as JSON and, while the
 * response checksum is on, signed with a device key that is read from a folder and then kept in
 * memory. The fixture resets the cached key, the folder and the switch around each test, since all
 * three live outside it. Signatures are verified against the exact data text of the body. The
 * later tests cover a folder passed in by the caller, key rotation and many threads needing the
 * key at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gen_api/response.hpp"
#include "commons/utils/settings.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/test_key.hpp"

namespace vrk::gen_api {
namespace {

// Each test starts with an empty key cache and a user folder holding a fresh key.
class Envelope : public testing::Test {
protected:
    // The cache has to be emptied because a cached key is used in preference to the file. A key
    // left by an earlier test would go on signing, and its signatures would not verify against
    // key_.
    void SetUp() override {
        security::set_device_certificate(std::nullopt);
        commons::utils::set_user_folder(dir_.path());
        key_.write_device_files(dir_.path());
        commons::utils::set_response_checksum(true);
    }
    // The switch and the cached key outlive the fixture, so both are put back for whatever test
    // runs next.
    void TearDown() override {
        commons::utils::set_response_checksum(false);
        security::set_device_certificate(std::nullopt);
    }

    // The exact text after "data": in an envelope body whose data is last but the signature.
    static std::string data_text(const std::string& body) {
        // The 7 is the length of "data": with its quotes and colon. For
        // {"success":true,"data":"x","signature":"..."} the result is "x", quotes included. The
        // end is searched from the back, so data that itself contains the signature marker is not
        // cut short.
        const auto start = body.find("\"data\":") + 7;
        const auto end = body.rfind(",\"signature\":");
        return body.substr(start, end - start);
    }

    test::TempDir dir_;
    test::TestKey key_ = test::make_test_key();
};

TEST_F(Envelope, ChecksumOffWritesNoSignatureAndLeavesTheKeyAlone) {
    commons::utils::set_response_checksum(false);
    // With the file gone, the answer below cannot depend on a key.
    std::filesystem::remove(dir_ / "device.priv");
    const auto r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_EQ(json::to_string(r), R"({"success":true,"data":"x"})");
    EXPECT_EQ(security::get_device_certificate(), std::nullopt);
}

TEST_F(Envelope, TextWithALineBreakIsSignedOverItsEscapedJson) {
    const auto r = create_signature_data_response(std::optional<std::string>("a\nb"));
    const auto body = json_response(r).body;
    ASSERT_TRUE(r.signature);
    // 344 characters are 86 groups of four, the padded base64 form of 256 bytes.
    EXPECT_EQ(r.signature->size(), 344u);
    EXPECT_EQ(body, R"({"success":true,"data":"a\nb","signature":")" + *r.signature + "\"}");
    EXPECT_EQ(data_text(body), "\"a\\nb\"");
    EXPECT_TRUE(test::openssl_verifies(key_, data_text(body), *r.signature));
    // The signature covers the JSON text as sent, where the line break is a backslash and an n:
    // six characters with the quotes. The five-character form with a real line break must not
    // verify, so a client has to check the raw text and not the decoded value.
    EXPECT_FALSE(test::openssl_verifies(key_, "\"a\nb\"", *r.signature));
}

TEST_F(Envelope, ListsAreSignedWhole) {
    // An empty list is still data: it is written as [] and signed, whereas absent data leaves out
    // both members.
    const auto empty = create_signature_data_response(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    ASSERT_TRUE(empty.signature);
    EXPECT_EQ(data_text(json::to_string(empty)), "[]");
    EXPECT_TRUE(test::openssl_verifies(key_, "[]", *empty.signature));

    const auto flags = create_signature_data_response(std::optional<bool>(true));
    EXPECT_TRUE(test::openssl_verifies(key_, "true", *flags.signature));
}

TEST_F(Envelope, WithoutDataTheKeyIsStillReadAndCached) {
    // The type has to be spelled out because nullopt gives the compiler nothing to deduce it from.
    // The call has a side effect even with nothing to sign: the key ends up in the cache.
    const auto r = create_signature_data_response<std::string>(std::nullopt);
    EXPECT_EQ(json::to_string(r), R"({"success":true})");
    EXPECT_EQ(security::get_device_certificate(), key_.private_b64);
}

TEST_F(Envelope, CachedKeyKeepsSigningAfterTheFileIsGone) {
    // This first call fills the cache, so after the removal the second signature can only come
    // from memory.
    ASSERT_TRUE(create_signature_data_response(std::optional<std::string>("one")).signature);
    std::filesystem::remove(dir_ / "device.priv");
    const auto r = create_signature_data_response(std::optional<std::string>("two"));
    ASSERT_TRUE(r.signature);
    EXPECT_TRUE(test::openssl_verifies(key_, "\"two\"", *r.signature));
}

TEST_F(Envelope, KeyProblemsLeaveTheSignatureOutAndNothingFails) {
    std::filesystem::remove(dir_ / "device.priv");
    // A missing file leaves the cache empty, and that is why the file written further down is read
    // at all.
    auto r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_EQ(json::to_string(r), R"({"success":true,"data":"x"})");
    EXPECT_EQ(security::get_device_certificate(), std::nullopt);

    // A trailing line break is not canonical base64: the text is cached but never signs.
    test::write_text(dir_ / "device.priv", key_.private_b64 + "\n");
    r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_FALSE(r.signature);
    EXPECT_EQ(security::get_device_certificate(), key_.private_b64 + "\n");
    // A second call does no better: the unusable text stays in the cache and the answer goes out
    // unsigned again.
    EXPECT_FALSE(create_signature_data_response(std::optional<std::string>("y")).signature);
}

TEST_F(Envelope, AnswerIsJsonWithStatus200) {
    // Without a signature the whole body is a fixed text that can be compared. The data is false,
    // which must not be mistaken for absent.
    commons::utils::set_response_checksum(false);
    const auto answer = json_response(create_signature_data_response(std::optional<bool>(false)));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.first("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"success":true,"data":false})");
}

// ---- the signer's key in memory, and the envelope's user folder ---------------

TEST_F(Envelope, DataResponseSignsWithTheFolderItIsGivenAndRendersLikeTheEnvelope) {
    test::TempDir elsewhere;  // the settings store's folder holds no key
    commons::utils::set_user_folder(elsewhere.path());
    const http::Response text = data_response(dir_.path(), std::string("a\nb \"q\" é"));
    EXPECT_EQ(text.status, 200u);
    EXPECT_EQ(text.headers.first("content-type"), "application/json");
    // Comparing whole bodies, signature included, relies on the same key giving the same signature
    // for the same text.
    EXPECT_EQ(text.body, json_response(create_signature_data_response(dir_.path(), std::optional<std::string>(
                                           "a\nb \"q\" é"))).body);
    // The signature is the last member and base64 has no colon, so the last :" opens its value.
    // Taking 344 characters leaves the closing quote and brace behind.
    const auto signature = text.body.substr(text.body.rfind(":\"") + 2, 344);
    EXPECT_TRUE(test::openssl_verifies(key_, data_text(text.body), signature));

    EXPECT_EQ(data_response(dir_.path(), std::vector<std::string>{}).body,
              json_response(create_signature_data_response(dir_.path(), std::optional(std::vector<std::string>{}))).body);
    EXPECT_EQ(data_response(dir_.path(), false).body,
              json_response(create_signature_data_response(dir_.path(), std::optional(false))).body);

    commons::utils::set_response_checksum(false);
    EXPECT_EQ(data_response(dir_.path(), std::string("x")).body, R"({"success":true,"data":"x"})");
}

TEST_F(Envelope, ARotationSwapsTheKeyTheNextEnvelopeSignsWith) {
    const auto first = create_signature_data_response(dir_.path(), std::optional<std::string>("one"));
    ASSERT_TRUE(first.signature);
    EXPECT_TRUE(test::openssl_verifies(key_, "\"one\"", *first.signature));

    // The old key is already cached by the envelope above, and nothing clears it here. The next
    // signature can only match the new public key if the rotation replaces the cached key as well
    // as the files.
    ASSERT_TRUE(security::rotate_device_cert(dir_.path()).has_value());
    const auto rotated = test::key_from_public_b64(test::read_text(dir_ / "device.pub"));
    const auto next = create_signature_data_response(dir_.path(), std::optional<std::string>("two"));
    ASSERT_TRUE(next.signature);
    EXPECT_TRUE(test::openssl_verifies(rotated, "\"two\"", *next.signature));
    EXPECT_FALSE(test::verifies(key_, "\"two\"", *next.signature));
    EXPECT_EQ(security::get_device_certificate(), test::read_text(dir_ / "device.priv"));

    // A failed rotation keeps the key that signs.
    ASSERT_FALSE(security::rotate_device_cert(dir_ / "missing").has_value());
    const auto kept = data_response(dir_.path(), std::string("three"));
    EXPECT_TRUE(test::verifies(rotated, "\"three\"", kept.body.substr(kept.body.rfind(":\"") + 2, 344)));
}

TEST_F(Envelope, TheFirstEnvelopesAfterStartCacheTheKeyOnceAndLogItOnce) {
    test::LogCapture capture("vrk_api=info");
    constexpr int kThreads = 8;
    // A starting gate: each thread adds one and then waits until all eight have done so, which
    // makes their first calls overlap while the cache is still empty.
    std::atomic<int> ready{0};
    // The threads only count; the verdict on their 40 answers is given after the join.
    std::atomic<int> unsigned_answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 5; ++i) {
                const auto r = create_signature_data_response(dir_.path(), std::optional<std::string>("x"));
                if (!r.signature || !test::verifies(key_, "\"x\"", *r.signature)) ++unsigned_answers;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(unsigned_answers.load(), 0);
    EXPECT_EQ(security::get_device_certificate(), key_.private_b64);

    const std::string log = capture.text();
    std::size_t lines = 0;
    // Counts the message in the whole log, resuming one character after each hit so the search
    // moves on.
    for (auto at = log.find("Set device certificate"); at != std::string::npos;
         at = log.find("Set device certificate", at + 1)) {
        ++lines;
        // On the first line there is no line break to find: rfind gives npos, and adding 1 wraps
        // it to 0, the start of the text.
        const std::size_t line_start = log.rfind('\n', at) + 1;
        // The span name has to stand before the message on the same line, so only that part of the
        // line is searched.
        EXPECT_NE(log.substr(line_start, at - line_start).find("set_device_certificate"), std::string::npos) << log;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("An error ocurred setting the device certificate"), std::string::npos) << log;
    // A slice from the middle of the private key is enough to catch a log line that prints the key
    // whole or in large part.
    EXPECT_EQ(log.find(key_.private_b64.substr(100, 40)), std::string::npos);
}

}  // namespace
}  // namespace vrk::gen_api
